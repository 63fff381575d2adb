// The ask button: shown over a selection, it hands the selected passage to the app.
// Built with DOM calls only and without timers: pages with strict content policies refuse
// markup strings and style elements, and pages shown from saved archives never fire timers.
(function () {
  if (window.top !== window || window.__lunsoAsk) return;
  window.__lunsoAsk = true;

  var LABEL = __LABEL__;
  var ADDRESS = 'https://ask.lunso.invalid/' + __NONCE__ + '/#';
  var MAX = 4000;
  var SVG = 'http://www.w3.org/2000/svg';
  var platform = navigator.platform || navigator.userAgent || '';
  var mac = /Mac|iPhone|iPad/.test(platform);

  var host = null;
  var menuStands = false;

  function styled(el, props) {
    for (var key in props) el.style.setProperty(key, props[key]);
    return el;
  }

  function icon() {
    var svg = document.createElementNS(SVG, 'svg');
    var attrs = {width: '14', height: '14', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
                 'stroke-width': '1.8', 'stroke-linecap': 'round', 'stroke-linejoin': 'round'};
    for (var key in attrs) svg.setAttribute(key, attrs[key]);
    var path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', 'M21 11.5a8.4 8.4 0 0 1-8.5 8.5 9 9 0 0 1-4-1L3 20l1-4.5A8.5 8.5 0 0 1 12.5 3a8.4 8.4 0 0 1 8.5 8.5z');
    svg.appendChild(path);
    return svg;
  }

  // encodeURIComponent refuses a lone surrogate, which a cut may leave at the end.
  function wellFormed(text) {
    return typeof text.toWellFormed === 'function' ? text.toWellFormed() : text.replace(/[\ud800-\udbff]$/, '');
  }

  function selectedText() {
    var selection = window.getSelection();
    return selection ? String(selection) : '';
  }

  function hide() {
    if (host) host.style.setProperty('display', 'none');
  }

  function ask() {
    var text = selectedText().trim().slice(0, MAX);
    hide();
    if (text) window.open(ADDRESS + encodeURIComponent(wellFormed(text)));
  }

  function make() {
    if (host && host.isConnected) return host;
    host = styled(document.createElement('lunso-ask'), {
      position: 'fixed', 'z-index': '2147483647', display: 'none', left: '0px', top: '0px'
    });
    var root = host.attachShadow({mode: 'closed'});
    var button = styled(document.createElement('span'), {
      display: 'flex', 'flex-direction': 'row', 'align-items': 'center', gap: '6px', padding: '5px 10px',
      'font-weight': '500', 'font-size': '12px', 'line-height': '1.4',
      'font-family': "system-ui, -apple-system, 'Segoe UI', sans-serif", color: '#5b6472', background: '#fff',
      border: '1px solid #e6e9ee', 'border-radius': '8px', cursor: 'pointer', 'white-space': 'nowrap',
      'box-shadow': '0 0 0 1px rgba(22,27,51,.05), 0 6px 18px rgba(22,27,51,.14)'
    });
    button.setAttribute('role', 'button');
    button.appendChild(icon());
    button.appendChild(document.createTextNode(LABEL));
    button.addEventListener('mouseenter', function () { button.style.setProperty('color', '#5b63f0'); });
    button.addEventListener('mouseleave', function () { button.style.setProperty('color', '#5b6472'); });
    // The page keeps its selection and its focus.
    button.addEventListener('mousedown', function (e) { e.preventDefault(); e.stopPropagation(); });
    button.addEventListener('click', function (e) {
      e.preventDefault();
      e.stopPropagation();
      ask();
    });
    root.appendChild(button);
    (document.body || document.documentElement).appendChild(host);
    return host;
  }

  function place() {
    var selection = window.getSelection();
    if (!selection || selection.isCollapsed || selection.rangeCount < 1 || !String(selection).trim()) return hide();
    var box = selection.getRangeAt(0).getBoundingClientRect();
    if (!box.width && !box.height) return hide();
    make();
    host.style.setProperty('display', 'block');
    var width = host.offsetWidth || 80;
    var height = host.offsetHeight || 30;
    var left = Math.min(Math.max(8, box.left + box.width / 2 - width / 2), window.innerWidth - width - 8);
    var top = box.top - height - 8 >= 8 ? box.top - height - 8 : box.bottom + 8;
    host.style.setProperty('left', left + 'px');
    host.style.setProperty('top', top + 'px');
  }

  function placeSoon() {
    window.requestAnimationFrame(place);
  }

  function isMenu(target) {
    return !!target && target.localName === 'lunso-menu';
  }

  function menuShown() {
    var menus = document.querySelectorAll('lunso-menu');
    for (var i = 0; i < menus.length; i++) {
      if (menus[i].style.display !== 'none') return true;
    }
    return false;
  }

  document.addEventListener('mouseup', function (e) {
    if (e.button !== 0 || e.target === host || (mac && e.ctrlKey) || menuStands) return;
    placeSoon();
  }, true);
  document.addEventListener('keyup', function () {
    if (!menuStands) placeSoon();
  }, true);
  document.addEventListener('mousedown', function (e) {
    if (e.target === host) return;
    hide();
    if (e.button === 0 && !(mac && e.ctrlKey) && !isMenu(e.target)) menuStands = false;
  }, true);
  document.addEventListener('contextmenu', function () {
    hide();
    menuStands = true;
  }, true);
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' || !menuShown()) menuStands = false;
  }, true);
  window.addEventListener('scroll', hide, true);
})();
