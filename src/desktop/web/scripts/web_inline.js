// Turns the page as shown into one self-contained HTML text, in the saver's own world: styles,
// images, fonts and canvas pictures become data addresses, and nothing that could run, send or
// read the user's files is kept.
// Only a copy of the document is changed, made in a document of this script's own that has no
// page code (no custom element of the page is built for it). The saver writes the document's
// start itself (the head's start with the content policy first); this answers the root's
// attributes and the text that follows the head's start, written so that parsing it again gives
// the cleaned tree.
(async function () {
  // This world's own DOM accessors, called on the node. In every world an element can stand in
  // for a property of a document or of a form by its name or id (an input named "attributes"
  // hides the form's attributes), so nodes the page made are never asked for their properties.
  function own(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name);
  }
  function getter(proto, name) {
    var get = own(proto, name).get;
    return function (node) { return Reflect.apply(get, node, []); };
  }
  function setter(proto, name) {
    var set = own(proto, name).set;
    return function (node, value) { Reflect.apply(set, node, [value]); };
  }
  function method(proto, name) {
    var fn = own(proto, name).value;
    return function (node) { return Reflect.apply(fn, node, Array.prototype.slice.call(arguments, 1)); };
  }
  var N = Node.prototype;
  var E = Element.prototype;
  var D = Document.prototype;
  var F = DocumentFragment.prototype;
  var $ = {
    nodeType: getter(N, 'nodeType'),
    parent: getter(N, 'parentNode'),
    firstChild: getter(N, 'firstChild'),
    owner: getter(N, 'ownerDocument'),
    baseURI: getter(N, 'baseURI'),
    text: getter(N, 'textContent'),
    setText: setter(N, 'textContent'),
    insertBefore: method(N, 'insertBefore'),
    appendChild: method(N, 'appendChild'),
    removeChild: method(N, 'removeChild'),
    replaceChild: method(N, 'replaceChild'),
    localName: getter(E, 'localName'),
    attributes: getter(E, 'attributes'),
    attr: method(E, 'getAttribute'),
    setAttr: method(E, 'setAttribute'),
    removeAttrNode: method(E, 'removeAttributeNode'),
    firstElement: getter(E, 'firstElementChild'),
    innerHTML: getter(E, 'innerHTML'),
    findInElement: method(E, 'querySelectorAll'),
    findInFragment: method(F, 'querySelectorAll'),
    shadow: getter(E, 'shadowRoot'),
    content: getter(HTMLTemplateElement.prototype, 'content'),
    sheets: getter(D, 'styleSheets'),
    url: getter(D, 'URL'),
    next: getter(N, 'nextSibling'),
    root: getter(D, 'documentElement'),
    implementation: getter(D, 'implementation'),
    importNode: method(D, 'importNode'),
    make: method(D, 'createElementNS'),
    walker: method(D, 'createTreeWalker'),
    adopted: getter(D, 'adoptedStyleSheets')
  };
  // Elements under an element or a fragment (a shadow root, a template's content).
  $.find = function (root, selector) {
    return $.nodeType(root) === Node.DOCUMENT_FRAGMENT_NODE ? $.findInFragment(root, selector)
                                                            : $.findInElement(root, selector);
  };
  function drop(node) {
    var parent = $.parent(node);
    if (parent) $.removeChild(parent, node);
  }
  function replace(node, by) {
    var parent = $.parent(node);
    if (parent) $.replaceChild(parent, by, node);
  }
  function attrsOf(el) {
    var map = $.attributes(el);
    var out = [];
    for (var i = 0; i < map.length; i++) out.push(map[i]);
    return out;
  }

  var PARK = __PARK__;
  var SLICE = __SLICE__;
  // The most characters the saved page may have: the page's own text first, then what inlining
  // adds while it fits. Past it the save stops at once ("tooLarge").
  var BOUND = __BOUND__;
  var MAX_RESOURCE = 15 * 1024 * 1024;
  var FETCH_LIMIT = 15000;
  var JOBS = 6;
  var IMPORT_DEPTH = 4;
  var inlined = 0;
  var skipped = 0;
  var fetched = new Map();

  function tooLarge() {
    return {kind: 'html', error: 'tooLarge'};
  }

  // The document's own address: addresses resolve against it, or against a base of the page
  // that is on the web. A base the page set to anything else (about:blank, a script address)
  // would leave addresses relative, and the saved file would read them from the user's disk.
  var PAGE = $.url(document);
  var planted = $.baseURI(document);
  var BASE = /^https?:/i.test(planted) ? planted : PAGE;

  var KEEP = /^(data|blob|javascript|about|mailto|tel):/i;
  function absolute(address, base) {
    var text = String(address == null ? '' : address).trim();
    if (!text || KEEP.test(text)) return text;
    try {
      return new URL(text, base || BASE).href;
    } catch (e) {
      return text;
    }
  }
  // An address as a browser reads its scheme: blanks and controls anywhere do not count.
  function bare(address) {
    return String(address).replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  }
  function scripted(address) {
    return /^(javascript|vbscript):/i.test(bare(address));
  }
  // What an address may be in the saved file, which has no base: one on the web, data it holds,
  // a mail or phone address; anything else (relative, a local file, another scheme of the
  // program or of the system) would be read from where the file lies.
  var SHOWN = /^(https?|data|blob|mailto|tel):/i;
  function savedAddress(address) {
    var text = bare(address);
    if (SHOWN.test(text) || /^about:(blank|invalid)$/i.test(text)) return address;
    return 'about:invalid';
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

  // Characters the inlined resources may still add to the saved page.
  var room = BOUND;
  // Whether `text` may go into the page; what it takes is taken from the room.
  function fits(text) {
    if (text.length > room) return false;
    room -= text.length;
    return true;
  }
  // A resource (on the web, or a blob the page made, read while the page lives) as a data
  // address, for as long as one use of it still fits.
  function dataOf(address) {
    if (!/^(https?|blob):/i.test(address)) return Promise.resolve(null);
    if (fetched.has(address)) return fetched.get(address);
    var job = (async function () {
      try {
        var response = await timed(address, {cache: 'force-cache'});
        if (!response.ok) throw new Error('status');
        var blob = await response.blob();
        // As a data address a body takes a third more.
        if (blob.size > MAX_RESOURCE || blob.size / 3 * 4 > room) throw new Error('size');
        return await readAsData(blob);
      } catch (e) {
        return null;
      }
    })();
    fetched.set(address, job);
    return job;
  }
  // The data address of a resource for one more use of it, or null when it stays an address.
  async function inlineOf(address) {
    var data = await dataOf(address);
    if (data && fits(data)) {
      inlined++;
      return data;
    }
    skipped++;
    return null;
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

  // ---- Addresses in style text, read as the style parser reads them: escapes, comments,
  // quoted and bare url(), the address of an @import and the strings of image-set() and src().
  var HEX = /[0-9a-fA-F]/;
  var URL_FUNCTIONS = ['url', 'image-set', '-webkit-image-set', 'src'];
  function blank(c) {
    return c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f';
  }
  function newline(c) {
    return c === '\n' || c === '\r' || c === '\f';
  }
  function nameChar(c) {
    return /[A-Za-z0-9_\-]/.test(c) || c.charCodeAt(0) >= 0x80;
  }
  // The escape at text[i] (a backslash that escapes): its character and where it ends.
  function escapeAt(text, i) {
    var j = i + 1;
    if (j >= text.length) return {value: '\uFFFD', end: j};
    if (!HEX.test(text[j])) return {value: text[j], end: j + 1};
    var k = j;
    while (k < text.length && k - j < 6 && HEX.test(text[k])) k++;
    var code = parseInt(text.slice(j, k), 16);
    if (text[k] === '\r' && text[k + 1] === '\n') k += 2;
    else if (k < text.length && blank(text[k])) k++;
    var bad = code === 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF;
    return {value: bad ? '\uFFFD' : String.fromCodePoint(code), end: k};
  }
  function escapes(text, i) {
    return text[i] === '\\' && i + 1 < text.length && !newline(text[i + 1]);
  }
  function startsName(text, i) {
    var c = text[i];
    if (c === undefined) return false;
    if (c === '-') return nameChar(text[i + 1] || ' ') && !/[0-9]/.test(text[i + 1]) || text[i + 1] === '-' || escapes(text, i + 1);
    if (/[0-9]/.test(c)) return false;
    return nameChar(c) || escapes(text, i);
  }
  function nameAt(text, i) {
    var value = '';
    while (i < text.length) {
      if (escapes(text, i)) {
        var e = escapeAt(text, i);
        value += e.value;
        i = e.end;
      } else if (nameChar(text[i])) {
        value += text[i++];
      } else {
        break;
      }
    }
    return {value: value, end: i};
  }
  // The string opened at text[i]: its value, and where it ends (an unescaped line break ends it
  // early, as the parser ends it).
  function stringAt(text, i) {
    var quote = text[i];
    // Most strings, inlined data among them, hold no escape and no line break: one slice.
    var close = text.indexOf(quote, i + 1);
    if (close >= 0) {
      var plain = text.slice(i + 1, close);
      if (!/[\\\n\r\f]/.test(plain)) return {value: plain, end: close + 1};
    }
    var value = '';
    i++;
    while (i < text.length) {
      var c = text[i];
      if (c === quote) return {value: value, end: i + 1};
      if (newline(c)) return {value: value, end: i};
      if (c === '\\') {
        if (i + 1 >= text.length) { i++; continue; }
        if (text[i + 1] === '\r' && text[i + 2] === '\n') { i += 3; continue; }
        if (newline(text[i + 1])) { i += 2; continue; }
        var e = escapeAt(text, i);
        value += e.value;
        i = e.end;
        continue;
      }
      value += c;
      i++;
    }
    return {value: value, end: i};
  }
  // The bare url( whose address starts at text[i]: the address and the end past ")"; a broken
  // one (a quote, "(", a control inside, or blanks before more) has no address.
  function bareUrlAt(text, i) {
    var close = text.indexOf(')', i);
    if (close >= 0) {
      var plain = text.slice(i, close);
      if (!/[\\\s"'(\u0000-\u0008\u000b\u000e-\u001f\u007f]/.test(plain)) return {value: plain, end: close + 1};
    }
    var value = '';
    var broken = false;
    while (i < text.length) {
      var c = text[i];
      if (c === ')') return {value: broken ? null : value, end: i + 1};
      if (blank(c)) {
        while (i < text.length && blank(text[i])) i++;
        if (text[i] !== ')' && i < text.length) broken = true;
        continue;
      }
      if (c === '\\') {
        if (escapes(text, i)) {
          var e = escapeAt(text, i);
          value += e.value;
          i = e.end;
        } else {
          broken = true;
          i++;
        }
        continue;
      }
      if (c === '"' || c === "'" || c === '(' || /[\u0000-\u0008\u000b\u000e-\u001f\u007f]/.test(c)) broken = true;
      value += c;
      i++;
    }
    return {value: broken ? null : value, end: i};
  }
  function cssString(text) {
    return '"' + text.replace(/[\\"\n\r\f<]/g, function (c) { return '\\' + c.charCodeAt(0).toString(16) + ' '; }) + '"';
  }
  // What an address becomes in saved style text: nothing that runs, nothing from the user's disk.
  function cssAddress(address) {
    if (scripted(address)) return 'about:invalid';
    return address.trim().charAt(0) === '#' ? address : savedAddress(address);
  }
  // `text` with every address in it replaced by what `write` gives for it, written plainly; any
  // other string that names a script address, and every comment, is made harmless too.
  function cssRefs(text, write) {
    var out = '';
    var last = 0;
    var i = 0;
    var functions = [];
    var importing = false;
    function put(from, to, written) {
      out += text.slice(last, from) + written;
      last = to;
    }
    while (i < text.length) {
      var c = text[i];
      if (c === '/' && text[i + 1] === '*') {
        // A comment keeps nothing of its text: it reads the same empty.
        var close = text.indexOf('*/', i + 2);
        var end = close < 0 ? text.length : close + 2;
        put(i, end, '/**/');
        i = end;
        continue;
      }
      if (c === '"' || c === "'") {
        var string = stringAt(text, i);
        if (importing || URL_FUNCTIONS.indexOf(functions[functions.length - 1]) >= 0) {
          put(i, string.end, cssString(cssAddress(write(string.value))));
        } else if (scripted(string.value)) {
          put(i, string.end, cssString('about:invalid'));
        }
        importing = false;
        i = string.end;
        continue;
      }
      if (c === '@' && startsName(text, i + 1)) {
        var rule = nameAt(text, i + 1);
        importing = rule.value.toLowerCase() === 'import';
        i = rule.end;
        continue;
      }
      if (startsName(text, i)) {
        var name = nameAt(text, i);
        importing = false;
        if (text[name.end] !== '(') {
          i = name.end;
          continue;
        }
        var lower = name.value.toLowerCase();
        var open = name.end + 1;
        var at = open;
        while (at < text.length && blank(text[at])) at++;
        if (lower === 'url' && text[at] !== '"' && text[at] !== "'") {
          var ref = bareUrlAt(text, at);
          var address = ref.value === null ? 'about:invalid' : cssAddress(write(ref.value));
          put(i, ref.end, 'url(' + cssString(address) + ')');
          i = ref.end;
          continue;
        }
        functions.push(lower);
        i = open;
        continue;
      }
      if (c === '\\' && i + 1 < text.length) {
        i += 2;
        continue;
      }
      if (c === '(') functions.push('');
      if (c === ')') functions.pop();
      // A declaration or a block ends whatever function was left open.
      if (c === ';' || c === '{' || c === '}') functions = [];
      if (!blank(c)) importing = false;
      i++;
    }
    return out + text.slice(last);
  }

  function cssAbsolute(text, base) {
    return cssRefs(text, function (address) {
      var trimmed = address.trim();
      return trimmed.charAt(0) === '#' ? trimmed : absolute(trimmed, base);
    });
  }

  async function cssInline(text) {
    var seen = [];
    cssRefs(text, function (address) {
      var trimmed = address.trim();
      if (/^(https?|blob):/i.test(trimmed) && seen.indexOf(trimmed) < 0) seen.push(trimmed);
      return address;
    });
    var found = new Map();
    await runJobs(seen.map(function (address) {
      return async function () { found.set(address, await dataOf(address)); };
    }));
    // Each use of a resource takes its room.
    return cssRefs(text, function (address) {
      var data = found.get(address.trim());
      if (data && fits(data)) {
        inlined++;
        return data;
      }
      if (data !== undefined) skipped++;
      return address;
    });
  }

  async function sheetText(sheet, depth) {
    var base = sheet.href || BASE;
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
  var live = $.root(document);
  if (!live) throw new Error('the page has no document element');

  // The page's own text, counted before anything is copied: a page past the bound stops here,
  // as soon as the count passes it.
  function measure(root, limit) {
    var total = 0;
    var walker = $.walker(document, root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node && total <= limit; node = walker.nextNode()) {
      if ($.nodeType(node) !== Node.ELEMENT_NODE) {
        total += $.text(node).length;
        continue;
      }
      total += 2 * $.localName(node).length + 5;
      var map = $.attributes(node);
      for (var i = 0; i < map.length; i++) total += map[i].name.length + map[i].value.length + 4;
      var shadow = $.shadow(node);
      if (shadow) total += measure(shadow, limit - total);
    }
    return total;
  }
  room = BOUND - measure(document, BOUND);
  if (room < 0) return tooLarge();

  // The copy lives in a document without a window: no page code runs for what it holds, and
  // nothing in it loads.
  var inertDoc = $.implementation(document).createHTMLDocument('');
  var copy = $.importNode(inertDoc, live, true);
  function make(name) {
    return $.make(inertDoc, XHTML, name);
  }
  function words(value) {
    return String(value || '').toLowerCase().split(/\s+/);
  }
  function each(list, fn) {
    Array.prototype.slice.call(list).forEach(fn);
  }

  // Shadow trees the page attached (declarative ones among them) that this world can see come
  // along as declarative shadow trees: a template as the host's first child. Each is a scope of
  // its own, a live root and its copy, handled like the document.
  var scopes = [[live, copy]];
  var shadowTemplates = [];
  function addShadows(liveRoot, copyRoot) {
    var a = $.find(liveRoot, '*');
    var b = $.find(copyRoot, '*');
    for (var i = 0; i < Math.min(a.length, b.length); i++) {
      var shadow = $.shadow(a[i]);
      if (!shadow) continue;
      var template = make('template');
      $.setAttr(template, 'shadowrootmode', shadow.mode === 'closed' ? 'closed' : 'open');
      var content = $.content(template);
      for (var child = $.firstChild(shadow); child; child = $.next(child)) {
        $.appendChild(content, $.importNode(inertDoc, child, true));
      }
      $.insertBefore(b[i], template, $.firstChild(b[i]));
      shadowTemplates.push(template);
      scopes.push([shadow, content]);
      addShadows(shadow, content);
    }
  }
  addShadows(live, copy);
  // The page's own templates show nothing.
  scopes.forEach(function (scope) {
    each($.find(scope[1], 'template'), function (el) {
      if (shadowTemplates.indexOf(el) < 0) drop(el);
    });
  });

  // Live elements and their copies, paired by their position among those matching `selector`
  // in each scope.
  function pairs(selector) {
    var out = [];
    scopes.forEach(function (scope) {
      var a = $.find(scope[0], selector);
      var b = $.find(scope[1], selector);
      for (var i = 0; i < Math.min(a.length, b.length); i++) out.push([a[i], b[i]]);
    });
    return out;
  }

  // Form fields as filled in, while the copy still matches the live tree element for element.
  // These are fields (never forms), whose properties no element can stand in for.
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

  function inlinedStyle(text, media) {
    var style = make('style');
    $.setText(style, text);
    if (media) $.setAttr(style, 'media', media);
    return style;
  }
  // The inlined text of a sheet, or null; a sheet that does not fit stays as it was.
  async function sheetInlined(sheet, counted) {
    var text = await sheetText(sheet, 0);
    if (text === null) return null;
    text = await cssInline(text);
    return counted || fits(text) ? text : null;
  }

  pairs('link, style').forEach(function (pair) {
    var el = pair[0];
    var twin = pair[1];
    var isLink = $.localName(el) === 'link';
    if (isLink && words($.attr(el, 'rel')).indexOf('stylesheet') < 0) return;
    var sheet = el.sheet;
    // A sheet the page switched off, or never had, shows nothing: it stays off.
    if (!sheet || sheet.disabled) {
      drop(twin);
      return;
    }
    jobs.push(async function () {
      // A style element's own text was counted with the page.
      var text = await sheetInlined(sheet, !isLink);
      if (text === null) {
        if (isLink) $.setAttr(twin, 'href', absolute($.attr(el, 'href')));
        return;
      }
      replace(twin, inlinedStyle(text, $.attr(el, 'media')));
    });
  });

  // Sheets of the document's processing instructions (an XHTML page's xml-stylesheet) come
  // first in the head, in their order.
  var sheetHead = $.find(copy, 'head')[0] || copy;
  var instructed = Array.prototype.slice.call($.sheets(document)).filter(function (sheet) {
    var owner = sheet.ownerNode;
    return owner && $.nodeType(owner) === Node.PROCESSING_INSTRUCTION_NODE && !sheet.disabled;
  });
  instructed.reverse().forEach(function (sheet) {
    var style = inlinedStyle('');
    $.insertBefore(sheetHead, style, $.firstChild(sheetHead));
    jobs.push(async function () {
      var text = await sheetInlined(sheet, false);
      if (text === null) drop(style);
      else $.setText(style, text);
    });
  });

  // Sheets a script adopted without an element, after the others of their scope.
  var adoptedOfShadow = own(ShadowRoot.prototype, 'adoptedStyleSheets');
  scopes.forEach(function (scope, i) {
    var list = i === 0 ? $.adopted(document)
                       : adoptedOfShadow && Reflect.apply(adoptedOfShadow.get, scope[0], []);
    Array.prototype.slice.call(list || []).forEach(function (sheet) {
      var style = inlinedStyle('');
      $.appendChild(i === 0 ? sheetHead : scope[1], style);
      jobs.push(async function () {
        var text = await sheetInlined(sheet, false);
        if (text === null) drop(style);
        else $.setText(style, text);
      });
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
      var data = await inlineOf(address);
      if (data) twin.setAttribute('src', data);
    });
  });

  // Pictures that other elements show: a drawing's image, a video's poster, an image button and
  // the old background attribute.
  [['image', 'href'], ['image', 'xlink:href'], ['video', 'poster'], ['input[type="image" i]', 'src'],
   ['[background]', 'background']].forEach(function (what) {
    pairs(what[0]).forEach(function (pair) {
      var value = $.attr(pair[0], what[1]);
      if (value === null) return;
      var address = absolute(value);
      $.setAttr(pair[1], what[1], address);
      jobs.push(async function () {
        var data = await inlineOf(address);
        if (data) $.setAttr(pair[1], what[1], data);
      });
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
    if (!fits(picture)) return;
    var img = make('img');
    $.setAttr(img, 'src', picture);
    if (twin.hasAttribute('style')) $.setAttr(img, 'style', twin.getAttribute('style'));
    if (twin.hasAttribute('class')) $.setAttr(img, 'class', twin.getAttribute('class'));
    var box = canvas.getBoundingClientRect();
    var shown = box.width > 0 || box.height > 0;
    $.setAttr(img, 'width', String(Math.round(shown ? box.width : canvas.width)));
    $.setAttr(img, 'height', String(Math.round(shown ? box.height : canvas.height)));
    replace(twin, img);
  });

  scopes.forEach(function (scope) {
    each($.find(scope[1], '[style]'), function (el) {
      var text = $.attr(el, 'style');
      // Every address in style text stands in a function.
      if (text.indexOf('(') < 0) return;
      $.setAttr(el, 'style', cssAbsolute(text));
      jobs.push(async function () { $.setAttr(el, 'style', await cssInline($.attr(el, 'style'))); });
    });
  });

  await runJobs(jobs);

  // ---- Nothing that can run, nothing that reads differently once parsed again.
  var REMOVED = 'script, noscript, noembed, noframes, applet, lunso-ask, lunso-menu, ' +
                'lunso-bookmark-menu, base, meta[http-equiv], meta[charset], meta[name="lunso-saved-from" i]';
  var LINK_WORDS = ['preload', 'modulepreload', 'prefetch', 'preconnect', 'dns-prefetch', 'manifest', 'serviceworker'];
  var SCRIPTED = ['href', 'xlink:href', 'src', 'action', 'formaction', 'data', 'poster', 'background', 'to', 'from',
                  'values', 'by'];
  var ABSOLUTE = ['href', 'xlink:href', 'src', 'poster', 'action', 'formaction', 'data', 'background'];
  // Attributes of drawings that name their paint, clip or marker by a style url().
  var STYLED = ['style', 'fill', 'stroke', 'filter', 'clip-path', 'mask', 'marker-start', 'marker-mid', 'marker-end',
                'cursor'];
  var ANIMATED = ['set', 'animate'];

  // The values an attribute may hold: an animation's list is read value by value.
  function valuesOf(name, value) {
    return name === 'values' ? value.split(';') : [value];
  }
  // A drawing used from a data address is a whole document of its own, which may carry
  // scripts: a `use` never takes one, nor an animation of a link's address.
  function usesData(el, name, value) {
    var local = $.localName(el);
    var linked = name === 'href' || name === 'xlink:href';
    var animated = ANIMATED.indexOf(local) >= 0 &&
                   /^(xlink:)?href$/.test(String($.attr(el, 'attributeName') || '').trim().toLowerCase()) &&
                   ['to', 'from', 'values', 'by'].indexOf(name) >= 0;
    if (!(local === 'use' && linked) && !animated) return false;
    return valuesOf(name, value).some(function (one) { return /^data:/i.test(bare(one)); });
  }

  // Makes the tree under `root` inert; answers whether anything had to change.
  function inert(root) {
    var changed = 0;
    var doc = $.owner(root);
    var isElement = $.nodeType(root) === Node.ELEMENT_NODE;
    function gone(node) {
      drop(node);
      changed++;
    }

    // Only elements and text: comments, processing instructions and character data sections
    // can hold text that ends them early once written.
    var walker = $.walker(doc, root, NodeFilter.SHOW_ALL);
    var odd = [];
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var type = $.nodeType(node);
      if (type !== Node.ELEMENT_NODE && type !== Node.TEXT_NODE) odd.push(node);
    }
    odd.forEach(gone);

    each($.find(root, REMOVED), gone);
    // A template stays only as a shadow tree of its host, itself made inert; any other shows
    // nothing.
    each($.find(root, 'template'), function (el) {
      var mode = String($.attr(el, 'shadowrootmode') || '').toLowerCase();
      if (mode !== 'open' && mode !== 'closed') return gone(el);
      if (inert($.content(el))) changed++;
    });
    // A saved page submits nothing, whatever its buttons say.
    each($.find(root, 'form'), function (el) {
      if ($.attr(el, 'action') === 'about:invalid') return;
      $.setAttr(el, 'action', 'about:invalid');
      changed++;
    });
    each($.find(root, 'link'), function (el) {
      var rel = words($.attr(el, 'rel'));
      if (LINK_WORDS.some(function (w) { return rel.indexOf(w) >= 0; })) gone(el);
    });
    // A frame or plug-in keeps at most a link to what it showed.
    each($.find(root, 'iframe, frame, object, embed'), function (el) {
      var address = absolute($.attr(el, $.localName(el) === 'object' ? 'data' : 'src') || '');
      if (!/^https?:/i.test(address)) {
        gone(el);
        return;
      }
      var link = $.make(doc, XHTML, 'a');
      $.setAttr(link, 'href', address);
      $.setText(link, address);
      replace(el, link);
      changed++;
    });
    // Text the parser reads raw would be read as markup up to its end tag: it becomes text.
    each($.find(root, 'xmp, plaintext'), function (el) {
      var pre = $.make(doc, XHTML, 'pre');
      $.setText(pre, $.text(el));
      replace(el, pre);
      changed++;
    });
    each($.find(root, 'style'), function (el) {
      var text = $.text(el);
      // "</" closes a style element early; the CSS escape reads the same.
      var safe = cssAbsolute(text).replace(/<\//g, '<\\/');
      if (safe !== text) {
        $.setText(el, safe);
        changed++;
      }
    });

    each((isElement ? [root] : []).concat(Array.prototype.slice.call($.find(root, '*'))), function (el) {
      attrsOf(el).forEach(function (attr) {
        var name = attr.name.toLowerCase();
        var value = attr.value;
        function cut() {
          $.removeAttrNode(el, attr);
          changed++;
        }
        function set(written) {
          if (written === value) return;
          attr.value = written;
          changed++;
        }
        // A ping is sent on a click: a saved page sends nothing.
        if (name.indexOf('on') === 0 || name === 'srcdoc' || name === 'ping') return cut();
        if (SCRIPTED.indexOf(name) >= 0 && valuesOf(name, value).some(scripted)) return cut();
        if (usesData(el, name, value)) return cut();
        if (STYLED.indexOf(name) >= 0) return set(cssAbsolute(value));
        if (name === 'action' || name === 'formaction') return set('about:invalid');
        if (ABSOLUTE.indexOf(name) >= 0) {
          // A place in the saved file itself, which has no base.
          if ((name === 'href' || name === 'xlink:href') && value.trim().charAt(0) === '#') return;
          if (/^data:/i.test(value)) return;
          return set(savedAddress(absolute(value)));
        }
        if (name === 'srcset') {
          var candidates = value.split(',').map(function (candidate) {
            var parts = candidate.trim().split(/\s+/);
            parts[0] = savedAddress(absolute(parts[0]));
            return parts.join(' ');
          });
          if (candidates.some(scripted)) return cut();
          return set(candidates.join(', '));
        }
      });
    });
    return changed > 0;
  }

  // The head comes first, without attributes: the saver writes its start.
  var head = $.firstElement(copy);
  if (head && $.localName(head) === 'head') {
    while ($.firstChild(copy) !== head) drop($.firstChild(copy));
  } else {
    // A page may have moved its head elsewhere: it stays there, read as part of the body.
    head = make('head');
    $.insertBefore(copy, head, $.firstChild(copy));
  }
  function bareHead(root) {
    var first = $.firstElement(root);
    attrsOf(first).forEach(function (attr) { $.removeAttrNode(first, attr); });
  }
  bareHead(copy);

  function written(root) {
    // Everything after the head's start tag, which the saver writes.
    var text = $.innerHTML(root);
    if (text.indexOf('<head>') !== 0) throw new Error('the page has no head to write');
    return text.slice('<head>'.length);
  }

  inert(copy);
  var rest = written(copy);
  if (rest.length > BOUND) return tooLarge();
  // Parsing the text again must give a tree with nothing left to clean; markup built by script
  // can read differently once parsed, so a round that finds something cleans that tree again.
  for (var round = 0; ; round++) {
    var parsed = new DOMParser().parseFromString('<!DOCTYPE html><html><head>' + rest + '</html>', 'text/html');
    var again = $.root(parsed);
    if (!inert(again)) break;
    if (round === 7) throw new Error('the page cannot be written so that it stays inert');
    bareHead(again);
    rest = written(again);
    if (rest.length > BOUND) return tooLarge();
  }

  var root = attrsOf(copy).map(function (attr) { return [attr.name, attr.value]; });
  var answer = {kind: 'html', root: root, address: PAGE, inlined: inlined, skipped: skipped};
  // A long text waits in this world to be read in slices.
  if (rest.length <= SLICE) {
    answer.html = rest;
  } else {
    if (!window.__lunsoParked) window.__lunsoParked = new Map();
    window.__lunsoParked.set(PARK, rest);
    answer.parked = rest.length;
  }
  return answer;
})()
