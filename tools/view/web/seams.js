// The geometry and the words the page shares with the stitch: where a
// panorama's seams lie, the viewer's sphere correction that shows a turn
// exactly as `bisphere stitch --yaw --pitch --roll` makes it, and the command
// that makes it.
import { Euler, Matrix4, Vector3 } from './vendor/three/three.module.min.js';

// The viewer's directions (its yaw 0 looks at the panorama's centre, yaw
// grows to the right, y is up).
const FORWARD = new Vector3(0, 0, 1);
const RIGHT = new Vector3(-1, 0, 0);
const UP = new Vector3(0, 1, 0);

// Turns `a` towards `b` (orthonormal) by `degrees`, leaving their normal
// fixed: I + sin t (b a' - a b') + (cos t - 1)(a a' + b b').
function turn(a, b, degrees) {
  const t = (degrees * Math.PI) / 180;
  const s = Math.sin(t);
  const c = Math.cos(t) - 1;
  const va = a.toArray();
  const vb = b.toArray();
  const m = [];
  for (let i = 0; i < 3; i++) {
    for (let j = 0; j < 3; j++) {
      m.push((i === j ? 1 : 0) + s * (vb[i] * va[j] - va[i] * vb[j]) + c * (va[i] * va[j] + vb[i] * vb[j]));
    }
  }
  return new Matrix4().set(m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1);
}

// The stitch undoes the camera's turn: roll about its forward axis (clockwise
// seen from behind), then pitch (front up), then yaw (front to the right).
// What the panorama stitched with that turn shows in a direction d, the
// panorama stitched without it shows in R' d: the sphere is turned by R.
export function sphereCorrectionFor(yaw, pitch, roll) {
  const r = turn(FORWARD, RIGHT, yaw).multiply(turn(FORWARD, UP, pitch)).multiply(turn(UP, RIGHT, roll));
  const e = new Euler().setFromRotationMatrix(r, 'YXZ');
  return { pan: e.y, tilt: e.x, roll: e.z };
}

// The seams of a panorama W pixels wide: where the lenses' pictures meet, the
// meridians at x = W/4 and x = 3W/4 (90 degrees left and right of its
// centre), as lines of points in the picture's pixels, pole to pole.
export function seamLinePixels(width, height, steps = 48) {
  const lines = [];
  for (const x of [width / 4, (3 * width) / 4]) {
    const line = [];
    for (let i = 0; i <= steps; i++) line.push([x, height * (0.01 + (0.98 * i) / steps)]);
    lines.push(line);
  }
  return lines;
}

// An angle as the command takes it: up to two decimals, in range.
export function angleText(value, limit) {
  let v = Number.parseFloat(value);
  if (!Number.isFinite(v)) v = 0;
  v = Math.max(-limit, Math.min(limit, v));
  const rounded = Math.round(v * 100) / 100;
  return String(rounded === 0 ? 0 : rounded);
}

// A word for the shell, quoted when it holds anything but plain characters.
export function shellWord(word) {
  return /^[A-Za-z0-9_./@%+=:,-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

export function commandLine(words) {
  return words.map(shellWord).join(' ');
}
