'use strict';

// The control page: draws what /api/events streams (the spectrum of both
// channels and their levels) and turns every control into one request of
// the same kind `bte ctl` sends. The engine answers each change with its
// whole status, which is what the controls then show.

const fcTable = [28, 31, 35, 40, 45, 50, 56, 63, 70, 80, 90, 100, 112, 125, 141, 160, 180, 200, 225, 250, 280,
  315, 350, 400, 450, 500, 560, 630, 700, 800, 900, 1000, 1120, 1250, 1400, 1600, 1800, 2000, 2250, 2500, 2800,
  3150, 3500, 4000, 4500, 5000, 5600, 6300, 7000, 8000, 9000, 10000, 11200, 12500, 14100, 16000, 18000, 20000];
const qTable = [0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, 1.4, 2.0, 2.5, 3.0, 4.0, 5.0, 6.5, 8.0];
// Band 0 takes the table's low half, band 1 the high half.
const fcPositions = [[0, 29], [30, 57]];
const gPositions = 61;  // -12 dB to +18 dB in half-dB steps
const virtualDevice = 'Brisvane Tonal Engine';

const view = { frames: 0, peakBin: { left: -1, right: -1 }, status: null };
window.bteView = view;

const $ = (id) => document.getElementById(id);

function showMessage(text, isError) {
  const message = $('message');
  message.textContent = text;
  message.classList.toggle('bad', Boolean(isError));
}

async function send(words) {
  try {
    const response = await fetch('/api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ request: words }),
    });
    const answer = await response.json();
    if (answer.ok) {
      const warnings = answer.warnings || [];
      showMessage(warnings.length ? warnings.join('; ') : words.join(' '), false);
      showStatus(answer);
    } else {
      showMessage(answer.error || 'refused', true);
      refreshStatus();
    }
  } catch (error) {
    showMessage('bte run does not answer: ' + error, true);
  }
}

async function refreshStatus() {
  const response = await fetch('/api/status');
  showStatus(await response.json());
}

// Sets a control to what the engine says, unless the user is at it.
function setValue(element, value) {
  if (document.activeElement !== element && value !== undefined && value !== null) {
    element.value = String(value);
  }
}

function setOptions(select, entries) {
  const wanted = JSON.stringify(entries);
  if (select.dataset.options === wanted) {
    return;
  }
  select.dataset.options = wanted;
  select.replaceChildren(...entries.map(([value, label]) => new Option(label, value)));
}

function showStatus(status) {
  if (!status || !status.ok) {
    return;
  }
  view.status = status;
  $('engine').checked = status.engine;
  $('kid-safe').checked = status.kidSafe;
  $('widen').checked = status.widener.enabled;
  setValue($('widen-gain'), status.widener.gainDb);
  $('widen-gain-value').textContent = status.widener.gainDb.toFixed(1) + ' dB';

  const preset = $('preset');
  const name = status.preset ? status.preset.name : '';
  if (![...preset.options].some((o) => o.value === name)) {
    preset.add(new Option(name ? name + ' (file)' : 'flat', name));
  }
  setValue(preset, name);

  const devices = status.devices.filter((d) => d !== virtualDevice).map((d) => [d, d]);
  setOptions($('output'), devices);
  setValue($('output'), status.output);

  for (const band of document.querySelectorAll('.band')) {
    const knobs = status.knobs[Number(band.dataset.band)];
    for (const select of band.querySelectorAll('.knob')) {
      const position = knobs[select.dataset.knob];
      // -1: a preset set the band; the knob shows no step until moved.
      if (position < 0 && ![...select.options].some((o) => o.value === '-1')) {
        select.add(new Option('(preset)', '-1'), 0);
      }
      setValue(select, position);
    }
  }

  setValue($('limiter'), status.limiter);
  for (const group of document.querySelectorAll('.limiter')) {
    const settings = group.dataset.limiter === 'ylim' ? status.ylimiter : status.w1limiter;
    for (const input of group.querySelectorAll('input[type=number]')) {
      setValue(input, settings[input.dataset.field]);
    }
  }
  $('soft-clip').checked = status.ylimiter.softClip;
}

async function loadPresets() {
  const response = await fetch('/api/presets');
  const answer = await response.json();
  setOptions($('preset'), (answer.presets || []).map((n) => [n, n]));
}

function buildKnobs() {
  for (const band of document.querySelectorAll('.band')) {
    const index = Number(band.dataset.band);
    for (const select of band.querySelectorAll('.knob')) {
      const knob = select.dataset.knob;
      let entries = [];
      if (knob === 'fc') {
        const [low, high] = fcPositions[index];
        for (let p = low; p <= high; ++p) {
          entries.push([String(p), fcTable[p] >= 1000 ? fcTable[p] / 1000 + ' kHz' : fcTable[p] + ' Hz']);
        }
      } else if (knob === 'q') {
        entries = qTable.map((q, p) => [String(p), q.toFixed(1)]);
      } else {
        for (let p = 0; p < gPositions; ++p) {
          const dB = -12 + 0.5 * p;
          entries.push([String(p), (dB > 0 ? '+' : '') + dB.toFixed(1) + ' dB']);
        }
      }
      setOptions(select, entries);
      select.addEventListener('change', () => send(['knob', knob, String(index), select.value]));
    }
  }
}

function wireControls() {
  const onOff = (checked) => (checked ? 'on' : 'off');
  $('engine').addEventListener('change', (e) => send(['engine', onOff(e.target.checked)]));
  $('kid-safe').addEventListener('change', (e) => send(['kid-safe', onOff(e.target.checked)]));
  $('widen').addEventListener('change', (e) => send(['widen', onOff(e.target.checked)]));
  $('widen-gain').addEventListener('change', (e) => send(['widen-gain', e.target.value]));
  $('widen-gain').addEventListener('input', (e) => {
    $('widen-gain-value').textContent = Number(e.target.value).toFixed(1) + ' dB';
  });
  $('preset').addEventListener('change', (e) => send(['preset', e.target.value]));
  $('flatten').addEventListener('click', () => send(['flatten']));
  $('output').addEventListener('change', (e) => send(['output', e.target.value]));
  $('limiter').addEventListener('change', (e) => send(['limiter', e.target.value]));
  $('soft-clip').addEventListener('change', (e) => send(['ylim', 'soft-clip', onOff(e.target.checked)]));
  for (const group of document.querySelectorAll('.limiter')) {
    for (const input of group.querySelectorAll('input[type=number]')) {
      input.addEventListener('change', () => send([group.dataset.limiter, input.dataset.setting, input.value]));
    }
  }
}

// ---- The spectrum ----------------------------------------------------------

const axis = { lowHz: 20, highHz: 20000, topDb: 0, bottomDb: -120 };

function xOfHz(hz, width) {
  return (Math.log10(hz / axis.lowHz) / Math.log10(axis.highHz / axis.lowHz)) * width;
}

function yOfDb(dB, height) {
  const clamped = Math.min(axis.topDb, Math.max(axis.bottomDb, dB));
  return ((axis.topDb - clamped) / (axis.topDb - axis.bottomDb)) * height;
}

function drawGrid(context, width, height) {
  context.fillStyle = '#0b0e13';
  context.fillRect(0, 0, width, height);
  context.strokeStyle = '#222b37';
  context.fillStyle = '#6c788a';
  context.font = '11px system-ui, sans-serif';
  context.lineWidth = 1;
  for (const hz of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
    const x = Math.round(xOfHz(hz, width)) + 0.5;
    context.beginPath();
    context.moveTo(x, 0);
    context.lineTo(x, height);
    context.stroke();
    context.fillText(hz >= 1000 ? hz / 1000 + 'k' : String(hz), Math.min(x + 3, width - 24), height - 4);
  }
  // The bottom line keeps no label: the frequencies sit there.
  for (let dB = axis.topDb; dB > axis.bottomDb; dB -= 20) {
    const y = Math.round(yOfDb(dB, height)) + 0.5;
    context.beginPath();
    context.moveTo(0, y);
    context.lineTo(width, y);
    context.stroke();
    context.fillText(dB + ' dB', 4, Math.max(y - 3, 11));
  }
}

function drawChannel(context, bins, binHz, colour, width, height) {
  context.strokeStyle = colour;
  context.lineWidth = 1.5;
  context.beginPath();
  for (let k = 1; k < bins.length; ++k) {
    const x = xOfHz(k * binHz, width);
    const y = yOfDb(bins[k], height);
    if (k === 1) {
      context.moveTo(x, y);
    } else {
      context.lineTo(x, y);
    }
  }
  context.stroke();
}

function peakBin(bins) {
  let best = 0;
  for (let k = 1; k < bins.length; ++k) {
    if (bins[k] > bins[best]) {
      best = k;
    }
  }
  return best;
}

function showLevel(channel, dbfs) {
  const fill = $('meter-' + channel);
  const label = $('level-' + channel);
  // The meter spans -60 to 0 dBFS.
  const fraction = dbfs === null ? 0 : Math.max(0, Math.min(1, (dbfs + 60) / 60));
  fill.style.width = (fraction * 100).toFixed(1) + '%';
  label.textContent = dbfs === null ? 'silence' : dbfs.toFixed(1) + ' dBFS';
}

function showSpectrum(picture) {
  const canvas = $('spectrum');
  const context = canvas.getContext('2d');
  drawGrid(context, canvas.width, canvas.height);
  drawChannel(context, picture.left, picture.binHz, '#4fc3f7', canvas.width, canvas.height);
  drawChannel(context, picture.right, picture.binHz, '#ffb74d', canvas.width, canvas.height);
  showLevel('left', picture.levels.left);
  showLevel('right', picture.levels.right);
  view.frames += 1;
  view.peakBin = { left: peakBin(picture.left), right: peakBin(picture.right) };
  canvas.dataset.frames = String(view.frames);
}

function listen() {
  const events = new EventSource('/api/events');
  events.addEventListener('spectrum', (e) => showSpectrum(JSON.parse(e.data)));
  events.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  events.addEventListener('error', () => showMessage('waiting for bte run...', true));
  events.addEventListener('open', () => showMessage('', false));
}

buildKnobs();
wireControls();
drawGrid($('spectrum').getContext('2d'), $('spectrum').width, $('spectrum').height);
loadPresets().then(refreshStatus).then(listen);
