// The loudness graph's arithmetic, imported from the page's module: the
// series in time and shifted by a gain, the loudness scale and its grid, the
// time axis and its ticks both ways, the line broken at gaps, and where the
// true peak is drawn and that it is a wrap-around peak when the service says so.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  graphDuration, levelAxis, levelGrid, levelScale, linePath, peakMark, seriesPoints, timeAxis, timeTicks,
} from '../../page/graph_scale.js';

describe('loudness graph scaling', () => {
  it('places value i at (i + 1) times the step, moved by the gain, gaps kept', () => {
    // [series, shift, points as [time, value]]
    const cases = [
      [{ step: 1, values: [-20, -21.5, null, -19] }, 0, [[1, -20], [2, -21.5], [3, null], [4, -19]]],
      [{ step: 1, values: [-20, null] }, 9.01, [[1, -10.99], [2, null]]],
      [{ step: 2, values: [-30, -28] }, -8, [[2, -38], [4, -36]]],
      [{ step: 1.5, values: [-14] }, 0, [[1.5, -14]]],
      [{ step: 1, values: [] }, 3, []],
      [null, 3, []],
    ];
    for (const [series, shift, expected] of cases) {
      const points = seriesPoints(series, shift).map((p) => [p.time, p.value === null ? null : Math.round(p.value * 100) / 100]);
      assert.deepEqual(points, expected, `${JSON.stringify(series)} + ${shift}`);
    }
  });

  it('spans the file when its length is known, else the series', () => {
    assert.equal(graphDuration(20.5, { step: 1, values: new Array(20).fill(-20) }), 20.5);
    assert.equal(graphDuration(null, { step: 2, values: new Array(5).fill(-20) }), 10);
    assert.equal(graphDuration(0, { step: 1, values: [-20] }), 1);
    assert.equal(graphDuration(null, { step: 1, values: [] }), null);
    assert.equal(graphDuration(null, null), null);
  });

  it('scales loudness to multiples of 3 LU around every value and line, within bounds', () => {
    // [case, values, lines, {top, bottom}]
    const cases = [
      ['values and lines well inside', [-20, -25, null, -22], [-23, -14], { top: -12, bottom: -27 }],
      ['a narrow spread is widened to 12 LU', [-23, -23.2], [-23], { top: -21, bottom: -33 }],
      ['a value right on a multiple keeps 1 LU of margin', [-21], [-24], { top: -18, bottom: -30 }],
      ['deep quiet parts give way at 48 LU', [-10, -69], [-14, -16], { top: -9, bottom: -57 }],
      ['but a line never does', [-10, -69], [-14, -62], { top: -9, bottom: -63 }],
      ['nothing known but the lines', [null, null], [-23, -30], { top: -21, bottom: -33 }],
      ['nothing at all', [], [], { top: 0, bottom: -12 }],
    ];
    for (const [name, values, lines, expected] of cases) assert.deepEqual(levelScale(values, lines), expected, name);
  });

  it('draws grid lines at 3, 6, 12 or 24 LU steps, at least 18 px apart', () => {
    // [scale, plot height, step, lines]
    const cases = [
      [{ top: -12, bottom: -27 }, 120, 3, [-27, -24, -21, -18, -15, -12]],
      [{ top: -9, bottom: -57 }, 120, 12, [-48, -36, -24, -12]],
      [{ top: -9, bottom: -57 }, 200, 6, [-54, -48, -42, -36, -30, -24, -18, -12]],
      [{ top: 0, bottom: -48 }, 20, 24, [-48, -24, 0]],
    ];
    for (const [scale, height, step, lines] of cases) {
      const grid = levelGrid(scale, height);
      assert.equal(grid.step, step, `${JSON.stringify(scale)} at ${height} px`);
      assert.deepEqual(grid.lines, lines, `${JSON.stringify(scale)} at ${height} px`);
      for (let i = 1; i < grid.lines.length; i++) {
        assert.ok((grid.lines[i] - grid.lines[i - 1]) / (scale.top - scale.bottom) * height >= 18 || step === 24);
      }
    }
  });

  it('ticks time at steps that stay at least 56 px apart', () => {
    // [duration (s), width (px), step, ticks]
    const cases = [
      [3, 500, 1, [0, 1, 2, 3]],
      [20, 500, 5, [0, 5, 10, 15, 20]],
      [20.5, 780, 2, [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20]],
      [185, 500, 30, [0, 30, 60, 90, 120, 150, 180]],
      [3600, 600, 600, [0, 600, 1200, 1800, 2400, 3000, 3600]],
      [10, 0, null, []],
      [null, 500, null, []],
    ];
    for (const [duration, width, step, ticks] of cases) {
      const t = timeTicks(duration, width);
      assert.equal(t.step, step, `${duration} s over ${width} px`);
      assert.deepEqual(t.ticks, ticks, `${duration} s over ${width} px`);
    }
  });

  it('maps time to x and a click back to the same time, clamped to the plot', () => {
    const axis = timeAxis(20, 40, 400);
    // [time, x]
    const cases = [[0, 40], [5, 140], [10, 240], [20, 440], [-3, 40], [25, 440]];
    for (const [t, x] of cases) assert.equal(axis.x(t), x, `x(${t})`);
    for (const t of [0, 0.5, 7.25, 13.3, 20]) assert.ok(Math.abs(axis.time(axis.x(t)) - t) < 1e-9, `time(x(${t}))`);
    assert.equal(axis.time(10), 0);
    assert.equal(axis.time(1000), 20);
    const y = levelAxis({ top: -12, bottom: -36 }, 10, 120);
    // [loudness, y]
    for (const [v, expected] of [[-12, 10], [-24, 70], [-36, 130], [-6, 10], [-70, 130]]) assert.equal(y(v), expected, `y(${v})`);
  });

  it('draws the line through known values, broken at each gap, a lone value as a dot', () => {
    const x = (t) => t * 10;
    const y = (v) => -v;
    const path = (values) => linePath(seriesPoints({ step: 1, values }), x, y);
    assert.equal(path([-20, -21, -22]), 'M10.0 20.0L20.0 21.0L30.0 22.0');
    assert.equal(path([-20, null, -22, -23]), 'M10.0 20.0L10.0 20.0M30.0 22.0L40.0 23.0');
    assert.equal(path([null, -20.25, null]), 'M20.0 20.3L20.0 20.3');
    assert.equal(path([null, null]), '');
    assert.equal(path([]), '');
  });

  it('marks a wrap-around peak where the service says it wraps, however near an end it lies', () => {
    // [position (s), duration (s), wraps, drawn at, wrap]
    const cases = [
      // Near either end but between two samples of the file: not wrapping.
      [0.00025, 10, false, 0.00025, false],
      [0, 10, false, 0, false],
      [9.999, 10, false, 9.999, false],
      // Between the last sample and the first.
      [10, 10, true, 10, true],
      [0, 10, true, 0, true],
      [5, 10, true, 5, true],
      [10.5, 10, true, 10, true],       // past the end: drawn at the end
      [9.999, null, true, 9.999, true], // without a length, where it lies
      [5, 10, undefined, 5, false],     // an answer that does not say
      [5, 10, 'true', 5, false],
    ];
    for (const [position, duration, wraps, time, wrap] of cases) {
      assert.deepEqual(peakMark(position, duration, wraps), { time, wrap }, `${position} s in ${duration} s, wraps ${wraps}`);
    }
    for (const position of [null, undefined, -1, NaN]) assert.equal(peakMark(position, 10, true), null, String(position));
  });
});
