/*
 * Holds the browser side of the viewer as three string constants: markup, stylesheet and script,
 * tied together by element ids and class names that must stay in step across them. The script
 * opens one event stream, and the events that arrive fill its list of images, its session and the
 * camera and frame status. Pictures and histograms are then fetched by URL, with show as the point
 * where a new arrival, a click on the strip and the arrow keys meet. User actions go the other way
 * as POSTs: rate changes nothing on the page itself, and the stars follow once an event brings the
 * new rating.
 */
#include "tools/tetherctl/viewer/page.h"

namespace viewer {

// The extern declaration in the header gives this const array external linkage; without it the
// array would be local to this file and other files could not link to it. The script tag is
// deferred, so the body is parsed before the script looks up its elements and attaches handlers to
// view, zoom, release and clip. The token also sits in a meta tag because the script reads it from
// there and has no placeholder of its own. The clipmask canvas follows the image so that it paints
// over it, and the histogram canvas is 256 wide to give each bin one pixel column.
const char kPageHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="tk-token" content="__TOKEN__">
<title>tetherctl viewer</title>
<link rel="stylesheet" href="/viewer.css?token=__TOKEN__">
<script src="/viewer.js?token=__TOKEN__" defer></script>
</head>
<body>
<header>
  <span id="camera" class="state">connecting</span>
  <span id="link"></span>
  <span id="frames">0 frames</span>
  <span id="next"></span>
  <button id="release" title="release the shutter (space)">Release</button>
  <label><input type="checkbox" id="clip"> clipping</label>
  <span id="rating" title="keys 0-5, x to reject"></span>
</header>
<main>
  <div id="stage">
    <div id="fit"><img id="view" alt=""><canvas id="clipmask"></canvas></div>
    <div id="zoom" hidden><img id="full" alt=""></div>
    <div id="placeholder" hidden></div>
    <div id="empty">waiting for the first image</div>
  </div>
  <aside>
    <div id="name"></div>
    <table id="facts"></table>
    <canvas id="histogram" width="256" height="100"></canvas>
  </aside>
</main>
<footer id="strip"></footer>
</body>
</html>
)html";

// The clipmask is stretched over the image box, so its pixels line up with the picture at whatever
// size that is shown; pointer-events: none lets clicks through to the image, whose handler needs
// them to zoom. The zoom pane needs overflow: auto, since zoomIn positions the full image by
// setting its scroll offsets. Of the 190px taken off the image's height, 150px is the footer. A
// camera state with no colour rule here, such as the initial "connecting", keeps the grey of
// .state. Thumbnails carry a transparent border so that marking the shown one changes a colour and
// moves nothing.
const char kPageStyle[] = R"css(
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: #1b1b1d; color: #ddd;
  font: 14px/1.4 system-ui, sans-serif; }
body { display: flex; flex-direction: column; }
header { display: flex; gap: 16px; align-items: center; padding: 6px 12px; background: #111; }
.state { padding: 2px 8px; border-radius: 10px; background: #555; }
.state.connected { background: #2d6a3e; }
.state.reconnecting { background: #8a6d1d; }
.state.removed { background: #8a2d2d; }
#link { color: #d98; }
button { background: #c33; color: #fff; border: 0; border-radius: 4px; padding: 4px 14px;
  font-weight: bold; cursor: pointer; }
#rating span { cursor: pointer; padding: 0 2px; color: #777; }
#rating span.on { color: #fc3; }
#rating span.reject.on { color: #f55; }
main { flex: 1; display: flex; min-height: 0; }
#stage { flex: 1; position: relative; display: flex; align-items: center; justify-content: center;
  min-width: 0; overflow: hidden; }
#fit { position: relative; max-width: 100%; max-height: 100%; display: flex; }
#view { max-width: 100%; max-height: calc(100vh - 190px); display: block; cursor: zoom-in; }
#clipmask { position: absolute; left: 0; top: 0; width: 100%; height: 100%;
  pointer-events: none; }
#zoom { position: absolute; inset: 0; overflow: auto; cursor: zoom-out; background: #000; }
#zoom img { display: block; }
#placeholder, #empty { color: #999; text-align: center; padding: 20px; }
aside { width: 280px; padding: 10px; background: #151517; overflow: auto; }
#name { font-weight: bold; word-break: break-all; margin-bottom: 6px; }
#facts td { padding: 1px 6px 1px 0; }
#facts td:first-child { color: #888; }
#histogram { width: 256px; height: 100px; background: #000; margin-top: 10px; }
footer { display: flex; gap: 6px; padding: 6px; overflow-x: auto; background: #111;
  height: 150px; }
.thumb { flex: none; width: 130px; cursor: pointer; text-align: center; font-size: 11px;
  border: 2px solid transparent; border-radius: 3px; padding: 2px; }
.thumb.shown { border-color: #fc3; }
.thumb img, .thumb .raw { width: 120px; height: 90px; object-fit: contain; display: block;
  margin: 0 auto; background: #000; }
.thumb .raw { line-height: 90px; color: #888; }
.thumb .label { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
)css";

// Zero in shown means no image yet, so rate does nothing then. follow stays true while the newest
// image is shown; stepping back clears it, and later arrivals then join the strip without taking
// over the view. Callbacks in show compare shown with their own id because a load may finish after
// the user has moved on. The state handler sets session before drawing, as imageUrl reads it.
// Histogram bins 0 and 255 are left out of the scale and capped: with a peak of 400, a bin of 100
// draws 10/20 of the height, 50 pixels. zoomIn centres the clicked point: 0.25 across 6000 pixels
// in a 1000-pixel pane scrolls to 1000.
const char kPageScript[] = R"js('use strict';
const token = document.querySelector('meta[name="tk-token"]').content;
const $ = (id) => document.getElementById(id);
let session = '';
let images = [];
let shown = 0;
let follow = true;
let nextRelease = 0;
window.tkTimings = [];

const find = (id) => images.find((im) => im.id === id);
const imageUrl = (id, kind) => `/image/${id}/${kind}?s=${session}&token=${token}`;
// The wall clock to a fraction of a millisecond, for the timings kept above.
const now = () => performance.timeOrigin + performance.now();
const clock = (ms) => new Date(ms).toLocaleTimeString([], {hour12: false});

function post(path) {
  return fetch(path, {method: 'POST', headers: {'X-Tether-Token': token}});
}

function setCamera(state) {
  const el = $('camera');
  el.textContent = state;
  el.className = 'state ' + state;
}

function setFrames(f) {
  $('frames').textContent = f.saved + (f.wanted ? ' / ' + f.wanted : '') + ' frames';
  nextRelease = f.next_release;
}

function tick() {
  const left = nextRelease - Date.now();
  $('next').textContent = nextRelease && left > 0 ? 'next release in ' + (left / 1000).toFixed(1) + ' s' : '';
}

function renderStrip() {
  const strip = $('strip');
  strip.replaceChildren();
  for (const im of images) {
    const cell = document.createElement('div');
    cell.className = 'thumb' + (im.id === shown ? ' shown' : '');
    cell.dataset.id = im.id;
    let pic;
    if (im.preview) {
      pic = document.createElement('img');
      pic.src = imageUrl(im.preview, 'thumb');
    } else {
      pic = document.createElement('div');
      pic.className = 'raw';
      pic.textContent = 'RAW';
    }
    const label = document.createElement('div');
    label.className = 'label';
    const stars = im.rating < 0 ? ' \u2717' : ' ' + '\u2605'.repeat(im.rating);
    label.textContent = im.name + ' ' + clock(im.completed) + stars;
    cell.append(pic, label);
    cell.onclick = () => show(im.id, false);
    strip.append(cell);
  }
  const current = strip.querySelector('.shown');
  if (current) current.scrollIntoView({inline: 'nearest', block: 'nearest'});
}

function renderInfo() {
  const im = find(shown);
  if (!im) return;
  $('name').textContent = im.name;
  const rows = [['ISO', im.iso], ['shutter', im.shutter], ['aperture', im.aperture ? 'f/' + im.aperture : ''],
    ['white balance', im.white_balance], ['size', im.bytes.toLocaleString() + ' bytes'],
    ['pixels', im.width ? im.width + ' \u00d7 ' + im.height : ''], ['saved', clock(im.completed)]];
  const table = $('facts');
  table.replaceChildren();
  for (const [key, value] of rows) {
    const tr = table.insertRow();
    tr.insertCell().textContent = key;
    tr.insertCell().textContent = value || '\u2013';
  }
  const rating = $('rating');
  rating.replaceChildren();
  for (let r = -1; r <= 5; ++r) {
    const s = document.createElement('span');
    s.textContent = r < 0 ? '\u2717' : r === 0 ? '0' : '\u2605';
    s.className = (r < 0 ? 'reject' : '') + ((r < 0 ? im.rating < 0 : r > 0 && r <= im.rating) ? ' on' : '');
    s.onclick = () => rate(r);
    rating.append(s);
  }
}

function drawHistogram(h) {
  const canvas = $('histogram');
  const g = canvas.getContext('2d');
  g.globalCompositeOperation = 'source-over';
  g.fillStyle = '#000';
  g.fillRect(0, 0, canvas.width, canvas.height);
  // A square-root scale: one tall spike does not flatten the rest.
  let top = 1;
  for (const bins of h.bins) for (let i = 1; i < 255; ++i) top = Math.max(top, bins[i]);
  top = Math.sqrt(top);
  const colours = ['#f33', '#3f3', '#36f', '#ccc'];
  g.globalCompositeOperation = 'lighter';
  h.bins.forEach((bins, c) => {
    g.fillStyle = colours[c];
    g.globalAlpha = c === 3 ? 0.45 : 0.7;
    for (let i = 0; i < 256; ++i) {
      const v = Math.min(1, Math.sqrt(bins[i]) / top) * canvas.height;
      g.fillRect(i, canvas.height - v, 1, v);
    }
  });
  g.globalAlpha = 1;
  canvas.dataset.drawn = String(shown);
}

function drawClip() {
  const img = $('view');
  const mask = $('clipmask');
  const g = mask.getContext('2d');
  if (!$('clip').checked || !img.naturalWidth) {
    g.clearRect(0, 0, mask.width, mask.height);
    return;
  }
  mask.width = img.naturalWidth;
  mask.height = img.naturalHeight;
  g.drawImage(img, 0, 0);
  const data = g.getImageData(0, 0, mask.width, mask.height);
  const p = data.data;
  for (let i = 0; i < p.length; i += 4) {
    const high = p[i] >= 254 || p[i + 1] >= 254 || p[i + 2] >= 254;
    const low = p[i] <= 1 && p[i + 1] <= 1 && p[i + 2] <= 1;
    p[i] = high ? 255 : 0;
    p[i + 1] = 0;
    p[i + 2] = low ? 255 : 0;
    p[i + 3] = high || low ? 200 : 0;
  }
  g.putImageData(data, 0, 0);
}

function zoomOut() {
  $('zoom').hidden = true;
  $('fit').hidden = false;
}

function zoomIn(fx, fy) {
  const im = find(shown);
  if (!im || !im.preview) return;
  const full = $('full');
  const zoom = $('zoom');
  full.onload = () => {
    zoom.scrollLeft = fx * full.naturalWidth - zoom.clientWidth / 2;
    zoom.scrollTop = fy * full.naturalHeight - zoom.clientHeight / 2;
  };
  full.src = imageUrl(im.preview, 'full');
  zoom.hidden = false;
  $('fit').hidden = true;
}

function show(id, fresh) {
  const im = find(id);
  if (!im) return;
  shown = id;
  follow = images.length > 0 && images[images.length - 1].id === id;
  zoomOut();
  $('empty').hidden = true;
  renderInfo();
  for (const cell of $('strip').children) cell.classList.toggle('shown', Number(cell.dataset.id) === id);
  const ph = $('placeholder');
  if (!im.preview) {
    ph.hidden = false;
    $('fit').hidden = true;
    ph.textContent = `${im.name}: ${im.bytes.toLocaleString()} bytes, no preview (a RAW without its JPEG)`;
    return;
  }
  ph.hidden = true;
  const img = $('view');
  img.onload = () => {
    const loaded = now();
    requestAnimationFrame(() => {
      if (shown !== id) return;
      img.dataset.id = String(id);
      if (fresh) {
        window.tkTimings.push({id, bytes: im.bytes, ms: Date.now() - im.completed,
          arrived: im.arrived, loaded, drawn: now()});
      }
      drawClip();
    });
  };
  img.src = imageUrl(im.preview, 'view');
  fetch(imageUrl(im.preview, 'histogram')).then((r) => (r.ok ? r.json() : null)).then((h) => {
    if (!h) return;
    im.width = h.width;
    im.height = h.height;
    if (shown !== id) return;
    drawHistogram(h);
    renderInfo();
  });
}

function rate(value) {
  if (shown) post(`/image/${shown}/rating?value=${value}`);
}

function step(by) {
  const at = images.findIndex((im) => im.id === shown);
  const next = images[at + by];
  if (next) show(next.id, false);
}

function connect() {
  const events = new EventSource('/events?token=' + token);
  events.onopen = () => { $('link').textContent = ''; };
  events.onerror = () => { $('link').textContent = 'viewer link lost; trying again'; };
  events.addEventListener('state', (e) => {
    const s = JSON.parse(e.data);
    session = s.session;
    images = s.images;
    setCamera(s.camera);
    setFrames(s.frames);
    renderStrip();
    if (images.length) show(follow || !find(shown) ? images[images.length - 1].id : shown, false);
  });
  events.addEventListener('image', (e) => {
    const im = JSON.parse(e.data);
    im.arrived = now();
    const known = images.findIndex((each) => each.id === im.id);
    if (known >= 0) {  // news of one already here: the other file of its pair came
      images[known] = im;
      renderStrip();
      if (shown === im.id) show(im.id, false);
      return;
    }
    images.push(im);
    if (images.length > 50) images.shift();
    // The view's request goes out first: the strip can wait.
    if (follow || !shown) show(im.id, true);
    renderStrip();
  });
  events.addEventListener('camera', (e) => setCamera(JSON.parse(e.data).camera));
  events.addEventListener('frames', (e) => setFrames(JSON.parse(e.data)));
  events.addEventListener('rating', (e) => {
    const r = JSON.parse(e.data);
    for (const im of images) if (r.ids.includes(im.id)) im.rating = r.rating;
    renderStrip();
    if (r.ids.includes(shown)) renderInfo();
  });
}

$('view').addEventListener('click', (e) => {
  const box = e.target.getBoundingClientRect();
  zoomIn((e.clientX - box.left) / box.width, (e.clientY - box.top) / box.height);
});
$('zoom').addEventListener('click', zoomOut);
$('release').addEventListener('click', () => post('/release'));
$('clip').addEventListener('change', drawClip);
document.addEventListener('keydown', (e) => {
  if (e.target.tagName === 'INPUT' && e.key === ' ') return;
  if (e.key >= '0' && e.key <= '5') rate(Number(e.key));
  else if (e.key === 'x' || e.key === 'X') rate(-1);
  else if (e.key === 'ArrowLeft') step(-1);
  else if (e.key === 'ArrowRight') step(1);
  else if (e.key === 'z' || e.key === 'Z') {
    if ($('zoom').hidden) zoomIn(0.5, 0.5); else zoomOut();
  } else if (e.key === ' ') post('/release');
  else return;
  e.preventDefault();
});
setInterval(tick, 250);
connect();
)js";

}  // namespace viewer
