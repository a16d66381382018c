// The page of `bisphere view`: the served photos and videos as spheres, a
// gallery of them, the seams marked, the dual-fisheye source beside, and a
// turn tried live and stitched anew through the server.
import { Viewer } from './vendor/core/index.module.js';
import { MarkersPlugin } from './vendor/markers-plugin/index.module.js';
import { GalleryPlugin } from './vendor/gallery-plugin/index.module.js';
import { VideoPlugin } from './vendor/video-plugin/index.module.js';
import { EquirectangularVideoAdapter } from './vendor/equirectangular-video-adapter/index.module.js';
import { angleText, commandLine, seamLinePixels, sphereCorrectionFor } from './seams.js';

// The run's token, from the address the tool printed: every request for a
// file, its facts or a stitch carries it.
const token = new URLSearchParams(window.location.search).get('token') || '';

const $ = (id) => document.getElementById(id);
const ui = {
  seams: $('seams'),
  showSource: $('show-source'),
  yaw: $('yaw'),
  pitch: $('pitch'),
  roll: $('roll'),
  reset: $('reset'),
  command: $('command'),
  restitch: $('restitch'),
  status: $('status'),
  facts: $('facts'),
  factsLine: $('facts-line'),
  sourcePanel: $('source-panel'),
  sourcePhoto: $('source-photo'),
  sourceVideo: $('source-video'),
  title: $('title'),
};
const LIMITS = { yaw: 180, pitch: 90, roll: 180 };

const state = {
  files: [],
  current: null, // the listed file shown
  facts: null, // its facts from the server
  viewer: null,
  kind: null, // 'photo' or 'video': the viewer's adapter
  open: (path) => open(path),
};
// For the page's own tests and for the curious: the state and the viewer.
window.bisphereView = state;

function fileUrl(path) {
  const encoded = path.split('/').map(encodeURIComponent).join('/');
  return `files/${encoded}?token=${encodeURIComponent(token)}`;
}

async function api(path, options = {}) {
  const response = await fetch(path, {
    ...options,
    headers: { 'X-Bisphere-Token': token, ...(options.headers || {}) },
  });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || `${response.status} ${response.statusText}`);
  return body;
}

function setStatus(text, failed = false) {
  ui.status.textContent = text;
  ui.status.title = text;
  ui.status.classList.toggle('failed', failed);
}

function turnValues() {
  return {
    yaw: angleText(ui.yaw.value, LIMITS.yaw),
    pitch: angleText(ui.pitch.value, LIMITS.pitch),
    roll: angleText(ui.roll.value, LIMITS.roll),
  };
}

// The command that stitches the shown panorama's source with the turn.
function stitchWords() {
  const source = state.facts && state.facts.source;
  if (!source) return null;
  const t = turnValues();
  return ['bisphere', 'stitch', source.file, '-o', source.output, '--yaw', t.yaw, '--pitch', t.pitch, '--roll', t.roll];
}

// The facts in one line: size, projection, camera and the lens fit kept for
// it; the panel below has them all.
function factsLine(facts) {
  const pieces = [];
  if (facts.width) pieces.push(`${facts.width} x ${facts.height}${facts.format ? ` ${facts.format}` : ''}${facts.video ? ` ${facts.video}` : ''}`);
  if (facts.bytes !== undefined) pieces.push(`${(facts.bytes / 1e6).toFixed(2)} MB`);
  if (facts.duration) pieces.push(`${facts.duration.toFixed(1)} s${facts.audio ? ` with sound (${facts.audio.join(', ')})` : ''}`);
  const projection = facts.projection && (facts.projection.ProjectionType || facts.projection.spherical);
  pieces.push(projection ? `${projection} (tagged)` : 'no projection tags');
  if (facts.camera) pieces.push(`camera ${facts.camera}`);
  const fit = facts.lensFit && facts.lensFit.profile && facts.lensFit.profile.lenses;
  if (fit && fit.A) pieces.push(`lens fit kept: ${fit.A.projection}, ${Number(fit.A.fieldOfView).toFixed(1)} degrees`);
  if (facts.error) pieces.push(facts.error);
  return pieces.join(' · ');
}

function showFacts(facts) {
  ui.factsLine.textContent = factsLine(facts);
  ui.facts.textContent = JSON.stringify(facts, null, 2);
}

function setCommand(text) {
  ui.command.textContent = text;
  ui.command.title = text;
}

function showCommand() {
  const words = stitchWords();
  setCommand(words
    ? commandLine(words)
    : 'bisphere stitch: the dual-fisheye source of this file is not known (NAME.jpg beside NAME-pano.jpg)');
  ui.restitch.disabled = !words;
}

function seamMarkers() {
  const viewer = state.viewer;
  const markers = viewer && viewer.getPlugin(MarkersPlugin);
  if (!markers) return;
  markers.clearMarkers();
  const data = viewer.state.textureData && viewer.state.textureData.panoData;
  if (!ui.seams.checked || !data) return;
  seamLinePixels(data.fullWidth, data.fullHeight).forEach((line, i) => {
    markers.addMarker({
      id: `seam-${i}`,
      polylinePixels: line,
      svgStyle: { stroke: '#ff00ff', strokeWidth: '3px', fill: 'none' },
      tooltip: i === 0 ? 'seam: 90 degrees left of the centre' : 'seam: 90 degrees right of the centre',
    });
  });
}

function applyTurn() {
  const t = turnValues();
  if (state.viewer) {
    state.viewer.setOption('sphereCorrection', sphereCorrectionFor(Number(t.yaw), Number(t.pitch), Number(t.roll)));
    seamMarkers();
  }
  showCommand();
}

function showSource() {
  const source = state.facts && state.facts.source;
  const servable = Boolean(source && source.path);
  ui.showSource.disabled = !servable;
  const shown = servable && ui.showSource.checked;
  ui.sourcePanel.hidden = !shown;
  const video = state.current && state.current.kind === 'video';
  ui.sourcePhoto.hidden = !shown || video;
  ui.sourceVideo.hidden = !shown || !video;
  if (!shown) return;
  const url = fileUrl(source.path);
  const element = video ? ui.sourceVideo : ui.sourcePhoto;
  if (element.getAttribute('src') !== url) element.setAttribute('src', url);
}

function galleryItems() {
  return state.files.map((f) => ({
    id: f.path,
    name: f.name,
    panorama: f.kind === 'video' ? { source: fileUrl(f.path) } : fileUrl(f.path),
    thumbnail: f.kind === 'photo' ? fileUrl(f.path) : undefined,
  }));
}

function makeViewer(kind) {
  if (state.viewer) state.viewer.destroy();
  const video = kind === 'video';
  const plugins = [MarkersPlugin, [GalleryPlugin, { thumbnailSize: { width: 160, height: 80 } }]];
  if (video) plugins.push(VideoPlugin);
  const viewer = new Viewer({
    container: $('viewer'),
    adapter: video ? [EquirectangularVideoAdapter, { muted: false, autoplay: false }] : undefined,
    plugins,
    navbar: video
      ? ['videoPlay', 'videoVolume', 'videoTime', 'zoom', 'gallery', 'caption', 'fullscreen']
      : ['zoom', 'move', 'gallery', 'caption', 'fullscreen'],
    loadingTxt: 'Loading…',
  });
  viewer.getPlugin(GalleryPlugin).setItems(galleryItems(), (id) => open(id));
  viewer.addEventListener('panorama-loaded', () => {
    seamMarkers();
    document.body.dataset.loaded = state.current ? state.current.path : '';
  });
  viewer.addEventListener('panorama-error', (e) => setStatus(`cannot show it: ${e.error.message}`, true));
  state.viewer = viewer;
  state.kind = kind;
  return viewer;
}

async function open(path) {
  const file = state.files.find((f) => f.path === path);
  if (!file) return;
  delete document.body.dataset.loaded;
  state.current = file;
  state.facts = null;
  ui.title.textContent = file.name;
  for (const input of [ui.yaw, ui.pitch, ui.roll]) input.value = '0';
  try {
    state.facts = await api(`api/info?path=${encodeURIComponent(path)}`);
    showFacts(state.facts);
  } catch (error) {
    ui.factsLine.textContent = error.message;
    ui.facts.textContent = '';
  }
  const viewer = state.kind === file.kind ? state.viewer : makeViewer(file.kind);
  const panorama = file.kind === 'video' ? { source: fileUrl(path) } : fileUrl(path);
  viewer.setPanorama(panorama, { caption: file.name, sphereCorrection: { pan: 0, tilt: 0, roll: 0 }, transition: false })
    .catch((error) => setStatus(`cannot show it: ${error.message}`, true));
  showSource();
  showCommand();
}

async function refreshList() {
  const listing = await api('api/list');
  state.files = listing.files;
  if (state.viewer) state.viewer.getPlugin(GalleryPlugin).setItems(galleryItems(), (id) => open(id));
}

async function restitch() {
  const words = stitchWords();
  if (!words || !state.current) return;
  ui.restitch.disabled = true;
  setStatus('stitching…');
  try {
    const result = await api('api/restitch', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: state.current.path, ...turnValues() }),
    });
    setCommand(commandLine(result.command));
    setStatus(`written: ${result.file}`);
    document.body.dataset.restitched = result.file;
    await refreshList();
    // The next stitch goes to a new name again.
    state.facts = await api(`api/info?path=${encodeURIComponent(state.current.path)}`);
    showFacts(state.facts);
  } catch (error) {
    setStatus(error.message, true);
  } finally {
    ui.restitch.disabled = !stitchWords();
  }
}

async function start() {
  if (!token) {
    setStatus('this address has no token: open the one bisphere view printed', true);
    return;
  }
  for (const input of [ui.yaw, ui.pitch, ui.roll]) input.addEventListener('input', applyTurn);
  ui.reset.addEventListener('click', () => {
    for (const input of [ui.yaw, ui.pitch, ui.roll]) input.value = '0';
    applyTurn();
  });
  ui.seams.addEventListener('change', seamMarkers);
  ui.showSource.addEventListener('change', showSource);
  ui.restitch.addEventListener('click', restitch);
  try {
    await refreshList();
  } catch (error) {
    setStatus(error.message, true);
    return;
  }
  if (!state.files.length) {
    setStatus('no photos or videos here', true);
    return;
  }
  await open(state.files[0].path);
}

start();
