// The right-click menu over a selection (Ask, Copy) and, in saved pages, Bookmark here. Built
// like the ask button: DOM calls only, no timers, spans with roles instead of buttons.
(function () {
  if (window.top !== window || window.__lunsoMenu) return;
  window.__lunsoMenu = true;

  var ASK = __ASK__;
  var COPY = __COPY__;
  var BOOKMARK = __BOOKMARK__;
  var ADDRESS = 'https://ask.lunso.invalid/' + __NONCE__ + '/#';
  var MAX = 4000;
  var SVG = 'http://www.w3.org/2000/svg';
  var EDITABLE = "input, textarea, select, [contenteditable]:not([contenteditable='false'])";

  var host = null;
  var rows = null;
  var kept = '';
  var point = null;
  var shownAt = -Infinity;

  function styled(el, props) {
    for (var key in props) el.style.setProperty(key, props[key]);
    return el;
  }

  function icon(paths) {
    var svg = document.createElementNS(SVG, 'svg');
    var attrs = {width: '15', height: '15', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
                 'stroke-width': '2', 'stroke-linecap': 'round', 'stroke-linejoin': 'round'};
    for (var key in attrs) svg.setAttribute(key, attrs[key]);
    paths.forEach(function (d) {
      var path = document.createElementNS(SVG, 'path');
      path.setAttribute('d', d);
      svg.appendChild(path);
    });
    return svg;
  }

  function wellFormed(text) {
    return typeof text.toWellFormed === 'function' ? text.toWellFormed() : text.replace(/[\ud800-\udbff]$/, '');
  }

  function hide() {
    if (host) host.style.setProperty('display', 'none');
  }

  function canBookmark() {
    return !!BOOKMARK && location.protocol === 'file:' && !!window.__lunsoBookmark;
  }

  function doAsk() {
    var text = kept.trim().slice(0, MAX);
    if (text) window.open(ADDRESS + encodeURIComponent(wellFormed(text)));
  }

  function doCopy() {
    var copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (e) {
      copied = false;
    }
    if (!copied && navigator.clipboard) {
      try {
        navigator.clipboard.writeText(kept).catch(function () {});
      } catch (e) {
      }
    }
  }

  function doBookmark() {
    if (point && canBookmark()) window.__lunsoBookmark.capture(true, point);
  }

  function row(paths, text, action) {
    var item = styled(document.createElement('span'), {
      display: 'flex', 'flex-direction': 'row', 'align-items': 'center', gap: '8px', padding: '6px 10px',
      'border-radius': '6px', cursor: 'default', 'font-weight': '400', 'font-size': '13px', 'line-height': '1.4',
      'font-family': "system-ui, -apple-system, 'Segoe UI', sans-serif", color: '#1a1e27', 'white-space': 'nowrap',
      background: 'transparent'
    });
    item.setAttribute('role', 'menuitem');
    item.appendChild(icon(paths));
    item.appendChild(document.createTextNode(text));
    item.addEventListener('mouseenter', function () { item.style.setProperty('background', '#f1f3f7'); });
    item.addEventListener('mouseleave', function () { item.style.setProperty('background', 'transparent'); });
    item.addEventListener('mousedown', function (e) { e.preventDefault(); e.stopPropagation(); });
    item.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      hide();
      action();
    });
    return item;
  }

  function make() {
    if (host && host.isConnected) return host;
    host = styled(document.createElement('lunso-menu'), {
      position: 'fixed', 'z-index': '2147483647', display: 'none', left: '0px', top: '0px'
    });
    var root = host.attachShadow({mode: 'closed'});
    var box = styled(document.createElement('div'), {
      padding: '4px', background: '#fff', border: '1px solid #e6e9ee', 'border-radius': '10px',
      'box-shadow': '0 0 0 1px rgba(22,27,51,.05), 0 8px 24px rgba(22,27,51,.16)'
    });
    rows = {
      ask: row(['M21 11.5a8.4 8.4 0 0 1-8.5 8.5 9 9 0 0 1-4-1L3 20l1-4.5A8.5 8.5 0 0 1 12.5 3a8.4 8.4 0 0 1 8.5 8.5z'],
               ASK, doAsk),
      copy: row(['M8 8h12v12H8z', 'M16 8V4H4v12h4'], COPY, doCopy),
      bookmark: row(['M19 21l-7-5-7 5V5a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2z'], BOOKMARK, doBookmark)
    };
    box.appendChild(rows.ask);
    box.appendChild(rows.copy);
    box.appendChild(rows.bookmark);
    root.appendChild(box);
    (document.body || document.documentElement).appendChild(host);
    return host;
  }

  document.addEventListener('contextmenu', function (e) {
    var target = e.target;
    var element = target && target.nodeType === 1 ? target : target && target.parentElement;
    if (element && element.closest && element.closest(EDITABLE)) return;
    var selection = window.getSelection();
    var text = selection && !selection.isCollapsed ? String(selection) : '';
    var blank = !text.trim();
    var offerAsk = !!ASK && !blank;
    var offerCopy = !!COPY && !blank;
    var offerBookmark = canBookmark();
    if (!offerAsk && !offerCopy && !offerBookmark) return;
    e.preventDefault();
    e.stopPropagation();
    kept = text;
    point = {x: e.clientX, y: e.clientY};
    make();
    rows.ask.style.setProperty('display', offerAsk ? 'flex' : 'none');
    rows.copy.style.setProperty('display', offerCopy ? 'flex' : 'none');
    rows.bookmark.style.setProperty('display', offerBookmark ? 'flex' : 'none');
    rows.copy.style.setProperty('margin-bottom', offerBookmark && (offerAsk || offerCopy) ? '4px' : '0px');
    shownAt = performance.now();
    host.style.setProperty('display', 'block');
    var width = host.offsetWidth || 160;
    var height = host.offsetHeight || 36;
    var left = Math.max(4, Math.min(point.x, window.innerWidth - width - 4));
    var top = Math.max(4, point.y + height + 4 > window.innerHeight ? point.y - height : point.y);
    host.style.setProperty('left', left + 'px');
    host.style.setProperty('top', top + 'px');
  }, true);

  document.addEventListener('mousedown', function (e) {
    if (e.target !== host) hide();
  }, true);
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') hide();
  }, true);
  // The press that opened the menu may scroll or move the focus: that does not close it.
  function lateHide() {
    if (performance.now() - shownAt > 400) hide();
  }
  window.addEventListener('scroll', lateHide, true);
  window.addEventListener('blur', lateHide);
})();
