// Bookmarks in saved pages: reads the place at the top of the view (or at a right-clicked point)
// and scrolls back to a stored place. Runs in the program's own script world, without timers:
// saved pages never fire them. The place is handed over by asking for a window at the bookmark
// address, which the tab refuses after reading it.
(function () {
  if (window.top !== window) return;

  var LISTEN = __LISTEN__;
  var BOOKMARK_URL = 'https://bookmark.lunso.invalid/' + __NONCE__ + '/#';
  var QUOTE = 40;
  var FINDABLE = 8;
  var SKIP = {SCRIPT: true, STYLE: true, NOSCRIPT: true, TEMPLATE: true};
  var HEADING_SLACK = 4;
  var POINT_MARGIN = 12;

  // The document is read through this world's own functions: an element the page names like a
  // property of the document (an image named "createTreeWalker") stands in for it there.
  var D = Document.prototype;
  function own(proto, name) {
    return Object.getOwnPropertyDescriptor(proto, name);
  }
  function read(name) {
    return Reflect.apply(own(D, name).get, document, []);
  }
  function call(name, args) {
    return Reflect.apply(own(D, name).value, document, args);
  }
  function has(name) {
    var found = own(D, name);
    return !!(found && found.value);
  }

  function squash(value) {
    return String(value == null ? '' : value).replace(/\s+/g, ' ').trim();
  }

  function skipped(node) {
    var parent = node.parentElement;
    return !!parent && SKIP[parent.tagName] === true;
  }

  function texts() {
    var root = read('body') || read('documentElement');
    var out = [];
    if (!root) return out;
    var walker = call('createTreeWalker', [root, NodeFilter.SHOW_TEXT]);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (skipped(node) || !/\S/.test(node.data)) continue;
      out.push(node);
    }
    return out;
  }

  function rectOf(node) {
    var range = call('createRange', []);
    range.selectNodeContents(node);
    return range.getBoundingClientRect();
  }

  function shown(rect) {
    return rect.width > 0 || rect.height > 0;
  }

  function room() {
    var el = read('scrollingElement') || read('documentElement');
    return Math.max(0, (el ? el.scrollHeight : 0) - window.innerHeight);
  }

  function caretAt(x, y) {
    if (has('caretPositionFromPoint')) {
      var pos = call('caretPositionFromPoint', [x, y]);
      return pos ? {node: pos.offsetNode, offset: pos.offset} : null;
    }
    if (has('caretRangeFromPoint')) {
      var range = call('caretRangeFromPoint', [x, y]);
      return range ? {node: range.startContainer, offset: range.startOffset} : null;
    }
    return null;
  }

  function textAt(x, y) {
    var caret = caretAt(x, y);
    if (!caret || !caret.node || caret.node.nodeType !== Node.TEXT_NODE || skipped(caret.node)) return '';
    var text = squash(caret.node.data.slice(caret.offset));
    if (text.length < FINDABLE) text = squash(caret.node.data);
    return text.slice(0, QUOTE);
  }

  function capture(key, at) {
    var line = at ? at.y - HEADING_SLACK : 0;
    var quote = at ? textAt(at.x, at.y) : '';
    var first = '';
    if (!quote) {
      var nodes = texts();
      for (var i = 0; i < nodes.length; i++) {
        var rect = rectOf(nodes[i]);
        if (!shown(rect) || rect.bottom <= line) continue;
        if (rect.top >= window.innerHeight) break;
        var candidate = squash(nodes[i].data).slice(0, QUOTE);
        if (!first) first = candidate;
        if (candidate.length >= FINDABLE) {
          quote = candidate;
          break;
        }
      }
    }
    var heading = null;
    var headingLine = at ? at.y : 0;
    var heads = call('querySelectorAll', ['h1, h2, h3, h4, h5, h6']);
    for (var h = 0; h < heads.length; h++) {
      var box = heads[h].getBoundingClientRect();
      if (!shown(box)) continue;
      if (box.top > headingLine + HEADING_SLACK) break;
      var text = squash(heads[h].textContent);
      if (text) heading = text;
    }
    var y = window.scrollY;
    if (at) y = Math.max(0, window.scrollY + at.y - POINT_MARGIN);
    var most = room();
    var spot = {
      y: Math.round(y),
      ratio: most > 0 ? Math.min(1, y / most) : 0,
      quote: quote || first,
      title: squash(read('title')),
      heading: heading,
      key: !!key
    };
    if (at) spot.point = {x: Math.round(at.x), y: Math.round(at.y)};
    if (key) window.open(BOOKMARK_URL + encodeURIComponent(JSON.stringify(spot)));
    return spot;
  }

  function scrollTo(loc) {
    var want = squash(loc && loc.quote);
    var y = loc && typeof loc.y === 'number' ? loc.y : 0;
    if (want) {
      var best = null;
      var nodes = texts();
      for (var i = 0; i < nodes.length; i++) {
        if (squash(nodes[i].data).indexOf(want) < 0) continue;
        var rect = rectOf(nodes[i]);
        if (!shown(rect)) continue;
        var top = rect.top + window.scrollY;
        var bottom = rect.bottom + window.scrollY;
        // The place lay inside a long run of text: keep it rather than the run's top.
        var target = y >= top && y < bottom ? y : top;
        if (best === null || Math.abs(target - y) < Math.abs(best - y)) best = target;
      }
      if (best !== null) {
        window.scrollTo({top: Math.round(best), behavior: 'instant'});
        return true;
      }
    }
    var ratio = loc && typeof loc.ratio === 'number' ? loc.ratio : 0;
    window.scrollTo({top: Math.round(ratio * room()), behavior: 'instant'});
    return !want;
  }

  if (!window.__lunsoBookmark) window.__lunsoBookmark = {capture: capture, scrollTo: scrollTo};

  if (LISTEN && !window.__lunsoBookmarkKeys) {
    window.__lunsoBookmarkKeys = true;
    Reflect.apply(EventTarget.prototype.addEventListener, document, ['keydown', function (e) {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (e.key !== 'd' && e.key !== 'D') return;
      if (location.protocol !== 'file:') return;
      e.preventDefault();
      e.stopPropagation();
      window.__lunsoBookmark.capture(true);
    }, true]);
  }
})();
