// Turns the page as shown into one self-contained HTML text, in the program's own world: styles,
// images, fonts and canvas pictures become data addresses, and nothing that could run is kept.
// Only a copy of the document is changed. The saver writes the document's start itself (the
// head's start with the content policy first); this answers the root's attributes and the text
// that follows the head's start, written so that parsing it again gives the cleaned tree.
(async function () {
  var PAGE = location.href;
  var MAX_RESOURCE = 15 * 1024 * 1024;
  var FETCH_LIMIT = 15000;
  var JOBS = 6;
  var IMPORT_DEPTH = 4;
  // As data addresses the inlined resources take a third more: the page's text must stay within
  // what an evaluation may answer (64 MiB). Beyond it, resources stay addresses on the web.
  var budget = 40 * 1024 * 1024;
  var inlined = 0;
  var skipped = 0;
  var fetched = new Map();

  var KEEP = /^(data|blob|javascript|about|mailto|tel):/i;
  function absolute(address, base) {
    var text = String(address == null ? '' : address).trim();
    if (!text || KEEP.test(text)) return text;
    try {
      return new URL(text, base || document.baseURI).href;
    } catch (e) {
      return text;
    }
  }
  // A local file the saved page would show from the user's disk.
  function local(address) {
    return /^file:/i.test(String(address).replace(/[\u0000-\u0020\u007f-\u009f]/g, ''));
  }

  function timed(address, options) {
    var abort = new AbortController();
    var timer = setTimeout(function () { abort.abort(); }, FETCH_LIMIT);
    options.signal = abort.signal;
    return fetch(address, options).finally(function () { clearTimeout(timer); });
  }

  function readAsData(blob) {
    return new Promise(function (done, fail) {
      var reader = new FileReader();
      reader.onload = function () { done(reader.result); };
      reader.onerror = function () { fail(reader.error); };
      reader.readAsDataURL(blob);
    });
  }

  function dataOf(address) {
    if (!/^https?:/i.test(address)) return Promise.resolve(null);
    if (fetched.has(address)) return fetched.get(address);
    var job = (async function () {
      try {
        var response = await timed(address, {cache: 'force-cache'});
        if (!response.ok) throw new Error('status');
        var blob = await response.blob();
        if (blob.size > MAX_RESOURCE || blob.size > budget) throw new Error('size');
        budget -= blob.size;
        var data = await readAsData(blob);
        inlined++;
        return data;
      } catch (e) {
        skipped++;
        return null;
      }
    })();
    fetched.set(address, job);
    return job;
  }

  async function runJobs(jobs) {
    var next = 0;
    async function worker() {
      while (next < jobs.length) {
        var job = jobs[next++];
        try {
          await job();
        } catch (e) {
        }
      }
    }
    var workers = [];
    for (var i = 0; i < Math.min(JOBS, jobs.length); i++) workers.push(worker());
    await Promise.all(workers);
  }

  var URL_REF = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]*))\s*\)/gi;
  function cssAbsolute(text, base) {
    return text.replace(URL_REF, function (all, a, b, c) {
      var address = (a !== undefined ? a : b !== undefined ? b : c || '').trim();
      var written = address.charAt(0) === '#' ? address : absolute(address, base);
      if (local(written)) written = 'about:invalid';
      return 'url("' + written.replace(/"/g, '%22') + '")';
    });
  }

  async function cssInline(text) {
    var seen = [];
    text.replace(URL_REF, function (all, a, b, c) {
      var address = (a !== undefined ? a : b !== undefined ? b : c || '').trim();
      if (/^https?:/i.test(address) && seen.indexOf(address) < 0) seen.push(address);
      return all;
    });
    var found = new Map();
    await runJobs(seen.map(function (address) {
      return async function () { found.set(address, await dataOf(address)); };
    }));
    return text.replace(URL_REF, function (all, a, b, c) {
      var address = (a !== undefined ? a : b !== undefined ? b : c || '').trim();
      var data = found.get(address);
      return data ? 'url("' + data + '")' : all;
    });
  }

  async function sheetText(sheet, depth) {
    var base = sheet.href || document.baseURI;
    var rules = null;
    try {
      rules = sheet.cssRules;
    } catch (e) {
    }
    if (!rules) {
      if (!sheet.href) return null;
      try {
        var response = await timed(sheet.href, {cache: 'force-cache'});
        if (!response.ok) return null;
        return cssAbsolute(await response.text(), sheet.href);
      } catch (e) {
        return null;
      }
    }
    var parts = [];
    for (var i = 0; i < rules.length; i++) {
      var rule = rules[i];
      if (rule instanceof CSSImportRule && depth < IMPORT_DEPTH && rule.styleSheet) {
        var inner = await sheetText(rule.styleSheet, depth + 1);
        if (inner) {
          var media = rule.media && rule.media.mediaText;
          parts.push(media ? '@media ' + media + ' {\n' + inner + '\n}' : inner);
          continue;
        }
      }
      parts.push(cssAbsolute(rule.cssText, base));
    }
    return parts.join('\n');
  }

  var XHTML = 'http://www.w3.org/1999/xhtml';
  var live = document.documentElement;
  var copy = live.cloneNode(true);
  function pairs(selector) {
    var a = live.querySelectorAll(selector);
    var b = copy.querySelectorAll(selector);
    var out = [];
    for (var i = 0; i < Math.min(a.length, b.length); i++) out.push([a[i], b[i]]);
    return out;
  }
  function words(value) {
    return String(value || '').toLowerCase().split(/\s+/);
  }
  function each(list, fn) {
    Array.prototype.slice.call(list).forEach(fn);
  }

  // Form fields as filled in, while the copy still matches the live tree element for element.
  pairs('input, textarea, select').forEach(function (pair) {
    var el = pair[0];
    var twin = pair[1];
    if (el.tagName === 'TEXTAREA') {
      twin.textContent = el.value;
    } else if (el.tagName === 'SELECT') {
      var options = twin.querySelectorAll('option');
      Array.prototype.forEach.call(el.options, function (option, i) {
        if (!options[i]) return;
        if (option.selected) options[i].setAttribute('selected', '');
        else options[i].removeAttribute('selected');
      });
    } else {
      var type = (el.type || '').toLowerCase();
      if (type === 'checkbox' || type === 'radio') {
        if (el.checked) twin.setAttribute('checked', '');
        else twin.removeAttribute('checked');
      } else if (type !== 'password' && type !== 'file') {
        twin.setAttribute('value', el.value);
      }
    }
  });

  var jobs = [];

  pairs('link, style').forEach(function (pair) {
    var el = pair[0];
    var twin = pair[1];
    var isLink = el.tagName === 'LINK';
    if (isLink && words(el.getAttribute('rel')).indexOf('stylesheet') < 0) return;
    var sheet = el.sheet;
    if (!sheet || sheet.disabled) {
      if (isLink) twin.remove();
      return;
    }
    jobs.push(async function () {
      var text = await sheetText(sheet, 0);
      if (text === null) {
        if (isLink) twin.setAttribute('href', absolute(el.getAttribute('href')));
        return;
      }
      var style = document.createElement('style');
      style.textContent = await cssInline(text);
      var media = el.getAttribute('media');
      if (media) style.setAttribute('media', media);
      twin.replaceWith(style);
    });
  });

  var adopted = Array.prototype.slice.call(document.adoptedStyleSheets || []);
  adopted.forEach(function (sheet) {
    jobs.push(async function () {
      var text = await sheetText(sheet, 0);
      if (text === null) return;
      var style = document.createElement('style');
      style.textContent = await cssInline(text);
      (copy.querySelector('head') || copy).appendChild(style);
    });
  });

  pairs('img').forEach(function (pair) {
    var img = pair[0];
    var twin = pair[1];
    twin.removeAttribute('srcset');
    twin.removeAttribute('sizes');
    twin.removeAttribute('loading');
    var address = absolute(img.currentSrc || img.getAttribute('src') || '');
    if (!address) return;
    twin.setAttribute('src', address);
    jobs.push(async function () {
      var data = await dataOf(address);
      if (data) twin.setAttribute('src', data);
    });
  });

  pairs('canvas').forEach(function (pair) {
    var canvas = pair[0];
    var twin = pair[1];
    var picture;
    try {
      picture = canvas.toDataURL();
    } catch (e) {
      return;
    }
    var img = document.createElement('img');
    img.setAttribute('src', picture);
    if (twin.hasAttribute('style')) img.setAttribute('style', twin.getAttribute('style'));
    if (twin.hasAttribute('class')) img.setAttribute('class', twin.getAttribute('class'));
    var box = canvas.getBoundingClientRect();
    var shown = box.width > 0 || box.height > 0;
    img.setAttribute('width', String(Math.round(shown ? box.width : canvas.width)));
    img.setAttribute('height', String(Math.round(shown ? box.height : canvas.height)));
    twin.replaceWith(img);
  });

  Array.prototype.forEach.call(copy.querySelectorAll('[style]'), function (el) {
    var text = el.getAttribute('style');
    if (text.indexOf('url(') < 0) return;
    el.setAttribute('style', cssAbsolute(text));
    jobs.push(async function () { el.setAttribute('style', await cssInline(el.getAttribute('style'))); });
  });

  await runJobs(jobs);

  // ---- Nothing that can run, nothing that reads differently once parsed again.
  var REMOVED = 'script, noscript, noembed, noframes, template, applet, lunso-ask, lunso-menu, ' +
                'lunso-bookmark-menu, base, meta[http-equiv], meta[charset], meta[name="lunso-saved-from" i]';
  var LINK_WORDS = ['preload', 'modulepreload', 'prefetch', 'preconnect', 'dns-prefetch', 'manifest', 'serviceworker'];
  var SCRIPTED = ['href', 'xlink:href', 'src', 'action', 'formaction', 'data', 'poster', 'background', 'to', 'from',
                  'values'];
  var ABSOLUTE = ['href', 'xlink:href', 'src', 'poster', 'action', 'formaction', 'data', 'background'];
  // Stands in for a picture from the user's disk: one transparent pixel.
  var PLACEHOLDER = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

  // Makes the tree under `root` inert; answers whether anything had to change.
  function inert(root) {
    var changed = 0;
    var doc = root.ownerDocument;
    function set(el, name, value) {
      if (el.getAttribute(name) === value) return;
      el.setAttribute(name, value);
      changed++;
    }
    function drop(node) {
      node.remove();
      changed++;
    }

    // Only elements and text: comments, processing instructions and character data sections
    // can hold text that ends them early once written.
    var walker = doc.createTreeWalker(root, NodeFilter.SHOW_ALL);
    var odd = [];
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.TEXT_NODE) odd.push(node);
    }
    odd.forEach(drop);

    each(root.querySelectorAll(REMOVED), drop);
    each(root.querySelectorAll('link'), function (el) {
      var rel = words(el.getAttribute('rel'));
      if (LINK_WORDS.some(function (w) { return rel.indexOf(w) >= 0; })) drop(el);
    });
    // A frame or plug-in keeps at most a link to what it showed.
    each(root.querySelectorAll('iframe, frame, object, embed'), function (el) {
      var address = absolute(el.getAttribute(el.localName === 'object' ? 'data' : 'src') || '');
      if (!/^https?:/i.test(address)) {
        drop(el);
        return;
      }
      var link = doc.createElementNS(XHTML, 'a');
      link.setAttribute('href', address);
      link.textContent = address;
      el.replaceWith(link);
      changed++;
    });
    // Text the parser reads raw would be read as markup up to its end tag: it becomes text.
    each(root.querySelectorAll('xmp, plaintext'), function (el) {
      var pre = doc.createElementNS(XHTML, 'pre');
      pre.textContent = el.textContent;
      el.replaceWith(pre);
      changed++;
    });
    each(root.querySelectorAll('style'), function (el) {
      var text = el.textContent;
      // "</" closes a style element early; the CSS escape reads the same.
      var safe = cssAbsolute(text).replace(/<\//g, '<\\/');
      if (safe !== text) {
        el.textContent = safe;
        changed++;
      }
    });

    each([root].concat(Array.prototype.slice.call(root.querySelectorAll('*'))), function (el) {
      Array.prototype.slice.call(el.attributes).forEach(function (attr) {
        var name = attr.name.toLowerCase();
        var value = attr.value;
        if (name.indexOf('on') === 0 || name === 'srcdoc') {
          el.removeAttribute(attr.name);
          changed++;
          return;
        }
        // An animation's values are a list: any of them may be the script.
        var scripted = (name === 'values' ? value.split(';') : [value]).some(function (one) {
          return /^(javascript|vbscript):/i.test(one.replace(/[\u0000-\u0020\u007f-\u009f]/g, ''));
        });
        if (SCRIPTED.indexOf(name) >= 0 && scripted) {
          el.removeAttribute(attr.name);
          changed++;
          return;
        }
        if (name === 'style') {
          if (value.indexOf('url(') >= 0) set(el, attr.name, cssAbsolute(value));
          return;
        }
        if (ABSOLUTE.indexOf(name) >= 0) {
          // A place in the saved file itself, which has no base.
          if ((name === 'href' || name === 'xlink:href') && value.trim().charAt(0) === '#') return;
          if (/^data:/i.test(value)) return;
          var address = absolute(value);
          if (!local(address)) {
            set(el, attr.name, address);
          } else if (el.localName === 'img' && name === 'src') {
            set(el, attr.name, PLACEHOLDER);
          } else {
            el.removeAttribute(attr.name);
            changed++;
          }
        } else if (name === 'srcset') {
          var written = value.split(',').map(function (candidate) {
            var parts = candidate.trim().split(/\s+/);
            parts[0] = absolute(parts[0]);
            return parts.join(' ');
          }).join(', ');
          if (local(written) || written.split(', ').some(local)) {
            el.removeAttribute(attr.name);
            changed++;
          } else {
            set(el, attr.name, written);
          }
        }
      });
    });
    return changed > 0;
  }

  // The head comes first, without attributes: the saver writes its start.
  var head = copy.firstElementChild;
  if (head && head.localName === 'head') {
    while (copy.firstChild !== head) copy.firstChild.remove();
  } else {
    // A page may have moved its head elsewhere: it stays there, read as part of the body.
    head = document.createElementNS(XHTML, 'head');
    copy.insertBefore(head, copy.firstChild);
  }
  each(head.attributes, function (attr) { head.removeAttribute(attr.name); });

  function written(root) {
    // Everything after the head's start tag, which the saver writes.
    var text = root.innerHTML;
    if (text.indexOf('<head>') !== 0) throw new Error('the page has no head to write');
    return text.slice('<head>'.length);
  }

  inert(copy);
  var rest = written(copy);
  // Parsing the text again must give a tree with nothing left to clean; markup built by script
  // can read differently once parsed, so a round that finds something cleans that tree again.
  for (var round = 0; ; round++) {
    var parsed = new DOMParser().parseFromString('<!DOCTYPE html><html><head>' + rest + '</html>', 'text/html');
    var again = parsed.documentElement;
    if (!inert(again)) break;
    if (round === 7) throw new Error('the page cannot be written so that it stays inert');
    each(again.firstElementChild.attributes, function (attr) { again.firstElementChild.removeAttribute(attr.name); });
    rest = written(again);
  }

  var root = Array.prototype.map.call(copy.attributes, function (attr) { return [attr.name, attr.value]; });
  return {kind: 'html', root: root, html: rest, inlined: inlined, skipped: skipped};
})()
