// Turns the page as shown into one self-contained HTML text, in the program's own world: styles,
// images, fonts and canvas pictures become data addresses, and nothing that could run is kept.
// Only a copy of the document is changed.
(async function () {
  var PAGE = location.href;
  var MAX_RESOURCE = 15 * 1024 * 1024;
  var FETCH_LIMIT = 15000;
  var JOBS = 6;
  var IMPORT_DEPTH = 4;
  var budget = 120 * 1024 * 1024;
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

  var REMOVED = 'script, noscript, lunso-ask, lunso-menu, lunso-bookmark-menu, base, meta[http-equiv], ' +
                'meta[charset], template[shadowroot]';
  var LINK_WORDS = ['preload', 'modulepreload', 'prefetch', 'preconnect', 'dns-prefetch', 'manifest', 'serviceworker'];
  Array.prototype.forEach.call(copy.querySelectorAll(REMOVED), function (el) { el.remove(); });
  Array.prototype.forEach.call(copy.querySelectorAll('link'), function (el) {
    var rel = words(el.getAttribute('rel'));
    if (LINK_WORDS.some(function (w) { return rel.indexOf(w) >= 0; })) el.remove();
  });

  var SCRIPTED = ['href', 'xlink:href', 'src', 'action', 'formaction', 'data', 'poster', 'background', 'to', 'from',
                  'values'];
  var ABSOLUTE = ['href', 'src', 'poster', 'action', 'data', 'background'];
  var all = copy.querySelectorAll('*');
  Array.prototype.forEach.call([copy].concat(Array.prototype.slice.call(all)), function (el) {
    Array.prototype.slice.call(el.attributes).forEach(function (attr) {
      var name = attr.name.toLowerCase();
      if (name.indexOf('on') === 0 || name === 'srcdoc') {
        el.removeAttribute(attr.name);
        return;
      }
      if (SCRIPTED.indexOf(name) >= 0 && /^(javascript|vbscript):/i.test(attr.value.replace(/[\u0000-\u0020\u007f-\u009f]/g, ''))) {
        el.removeAttribute(attr.name);
        return;
      }
      if (ABSOLUTE.indexOf(name) >= 0) {
        if (name === 'href' && attr.value.trim().charAt(0) === '#') return;
        if (/^data:/i.test(attr.value)) return;
        el.setAttribute(attr.name, absolute(attr.value));
      } else if (name === 'srcset') {
        el.setAttribute(attr.name, attr.value.split(',').map(function (candidate) {
          var parts = candidate.trim().split(/\s+/);
          parts[0] = absolute(parts[0]);
          return parts.join(' ');
        }).join(', '));
      }
    });
  });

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

  var head = copy.querySelector('head');
  if (!head) {
    head = document.createElement('head');
    copy.insertBefore(head, copy.firstChild);
  }
  var charset = document.createElement('meta');
  charset.setAttribute('charset', 'utf-8');
  var policy = document.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', "script-src 'none'; object-src 'none'; base-uri 'none'");
  var from = document.createElement('meta');
  from.setAttribute('name', 'lunso-saved-from');
  from.setAttribute('content', PAGE);
  head.insertBefore(from, head.firstChild);
  head.insertBefore(policy, from);
  head.insertBefore(charset, policy);

  var comment = '<!-- Saved by Lunso from ' + PAGE.split('--').join('%2D%2D') + ' on ' + new Date().toISOString() + ' -->';
  var html = '<!DOCTYPE html>\n' + comment + '\n' + copy.outerHTML + '\n';
  return {kind: 'html', html: html, inlined: inlined, skipped: skipped};
})()
