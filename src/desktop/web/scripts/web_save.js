// Readies a page for saving, in the saver's own world: a PDF (the program fills in whether the
// engine received the page as one) is fetched again and handed back whole; any other page loses
// the program's controls and gets its lazy images loaded. The page's elements can stand in for
// the document's own properties by their names, so the document is read through this world's
// own accessors.
(async function (pdf) {
  // As Base64 the text must stay within what a saved page may hold (64 MiB).
  var MAX_PDF = 47 * 1024 * 1024;
  var SLICE = 0x8000;
  var IMAGE_WAIT = 8000;

  if (pdf) {
    var response = await fetch(location.href, {credentials: 'include'});
    if (!response.ok) return {kind: 'pdf', error: 'http'};
    var length = Number(response.headers.get('content-length'));
    if (length > MAX_PDF) return {kind: 'pdf', error: 'tooLarge'};
    var bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length > MAX_PDF) return {kind: 'pdf', error: 'tooLarge'};
    var chars = [];
    for (var i = 0; i < bytes.length; i += SLICE) {
      chars.push(String.fromCharCode.apply(null, bytes.subarray(i, i + SLICE)));
    }
    var data = btoa(chars.join(''));
    if (data.length <= __SLICE__) return {kind: 'pdf', data: data};
    // A long text waits in this world to be read in slices.
    if (!window.__lunsoParked) window.__lunsoParked = new Map();
    window.__lunsoParked.set(__PARK__, data);
    return {kind: 'pdf', parked: data.length};
  }

  function all(selector) {
    return Array.prototype.slice.call(Reflect.apply(Document.prototype.querySelectorAll, document, [selector]));
  }
  all('lunso-ask, lunso-menu').forEach(function (el) { el.remove(); });

  var PAIRS = [['data-src', 'src'], ['data-lazy-src', 'src'], ['data-original', 'src'], ['data-srcset', 'srcset']];
  function stands_in(value) {
    if (value === null) return true;
    var v = value.toLowerCase();
    return v.indexOf('data:') === 0 || /placeholder|blank|spacer|loading/.test(v);
  }
  var images = all('img');
  images.forEach(function (img) {
    if (img.getAttribute('loading') === 'lazy') img.setAttribute('loading', 'eager');
    PAIRS.forEach(function (pair) {
      var from = img.getAttribute(pair[0]);
      if (from && stands_in(img.getAttribute(pair[1]))) img.setAttribute(pair[1], from);
    });
  });

  var pending = images.filter(function (img) { return !img.complete; });
  if (pending.length) {
    var settled = Promise.all(pending.map(function (img) {
      return new Promise(function (done) {
        img.addEventListener('load', done, {once: true});
        img.addEventListener('error', done, {once: true});
      });
    }));
    await Promise.race([settled, new Promise(function (done) { setTimeout(done, IMAGE_WAIT); })]);
  }

  images.forEach(function (img) {
    if (img.currentSrc && img.naturalWidth) {
      img.src = img.currentSrc;
      img.removeAttribute('srcset');
      img.removeAttribute('sizes');
    }
  });
  all('picture source').forEach(function (el) { el.remove(); });
  return {kind: 'page', images: images.length, waited: pending.length};
})(__PDF__)
