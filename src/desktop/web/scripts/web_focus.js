// Reports a press in the page, which never reaches the app's own page, so that the app can make
// the tab's pane the active one. Reports are spaced out; while the page has the focus, more so.
(function () {
  if (window.top !== window || window.__lunsoFocus) return;
  window.__lunsoFocus = true;

  var ADDRESS = 'https://focus.lunso.invalid/' + __NONCE__ + '/';
  var last = -Infinity;

  document.addEventListener('pointerdown', function () {
    var now = performance.now();
    if (now - last < 300) return;
    if (document.hasFocus() && now - last < 1500) return;
    last = now;
    window.open(ADDRESS);
  }, true);
})();
