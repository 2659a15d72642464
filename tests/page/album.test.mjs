// Album loudness, imported from the page's own module: tracks' gating blocks
// gated together (never the mean of the tracks' figures, a silent track
// adding nothing), the album's peak, and the one album gain that every track
// of the album gets through the gain rule.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { albumLevels, albumMembers, energyToLoudness, gatedLoudness, loudnessToEnergy } from '../../page/album.js';
import { albumGain, entryGain, gainFor } from '../../page/gain.js';

// `seconds` of steady blocks at `lufs`: 400 ms blocks every 100 ms.
const steady = (lufs, seconds) => Array.from({ length: Math.round(seconds * 10) - 3 }, () => lufs);

let nextId = 1;
const track = (blocks, { truePeak = -3, channelTruePeaks = null, lufs = null, state = 'done' } = {}) => ({
  id: nextId++, state, truePeak, channelTruePeaks, gatingBlocks: blocks,
  lufs: lufs ?? (blocks && blocks.length ? gatedLoudness([blocks]) : -70),
});

const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected}`);

describe('album loudness', () => {
  it('turns loudness into mean squares and back as the meter does', () => {
    for (const lufs of [-70, -23, -0.691, 0, 3.5]) near(energyToLoudness(loudnessToEnergy(lufs)), lufs, 1e-12, `${lufs}`);
    near(loudnessToEnergy(-0.691), 1, 1e-15, 'full-scale mean square');
  });

  it('gates the blocks of all tracks together', () => {
    // A -20 and a -30 LUFS track of equal length: the pair's power mean is
    // -22.6 LUFS, its relative gate -32.6, so every block counts, by energy.
    const loud = steady(-20, 10);
    const quiet = steady(-30, 10);
    const both = energyToLoudness((loudnessToEnergy(-20) + loudnessToEnergy(-30)) / 2);
    // [case, block lists, album loudness]
    const cases = [
      ['one steady track is its own loudness', [loud], -20],
      ['-20 and -30 LUFS: the gated power mean, not the mean of the figures', [loud, quiet], both],
      ['order does not matter', [quiet, loud], both],
      ['a silent track adds nothing', [loud, [], quiet], both],
      ['a longer quiet track weighs by its length',
        [loud, steady(-30, 30)], energyToLoudness((loudnessToEnergy(-20) * 97 + loudnessToEnergy(-30) * 297) / 394)],
      ['a track far under the relative gate is gated out', [loud, steady(-45, 60)], -20],
      ['no blocks at all: no loudness', [[], []], null],
      ['no tracks: no loudness', [], null],
    ];
    for (const [name, lists, expected] of cases) {
      const got = gatedLoudness(lists);
      if (expected === null) assert.equal(got, null, name);
      else near(got, expected, 1e-9, name);
    }
    near(both, -22.596, 0.001, 'the pair');
    assert.ok(Math.abs(both - -25) > 2, 'not the mean of -20 and -30');
  });

  it('gates blocks of one track as the meter gates a file', () => {
    // Loud and quiet passages in one track, and the same blocks split into
    // two tracks, give one figure: the blocks are what counts.
    const blocks = [...steady(-14, 5), ...steady(-35, 5), ...steady(-18, 3)];
    const whole = gatedLoudness([blocks]);
    near(gatedLoudness([blocks.slice(0, 40), blocks.slice(40)]), whole, 1e-12, 'split anywhere');
    const kept = blocks.filter((b) => b > -30).map(loudnessToEnergy);
    near(whole, energyToLoudness(kept.reduce((a, b) => a + b, 0) / kept.length), 1e-9, 'the -35 blocks gated out');
  });

  it('takes the album from the picked files, else the batch, measured with their blocks', () => {
    const a = track(steady(-20, 5));
    const b = track(steady(-30, 5));
    const c = track(steady(-10, 5));
    const waiting = track(null, { state: 'waiting' });
    const uploadedLongAgo = track(null, { lufs: -12 });  // measured without blocks
    const entries = [a, b, c, waiting, uploadedLongAgo];
    // [case, picked, member ids]
    const cases = [
      ['nothing picked: the batch', null, [a.id, b.id, c.id]],
      ['one picked: still the batch', new Set([b.id]), [a.id, b.id, c.id]],
      ['two picked: those two', new Set([a.id, c.id]), [a.id, c.id]],
      ['a picked file not measured is left out', new Set([a.id, waiting.id]), [a.id]],
    ];
    for (const [name, picked, ids] of cases) {
      assert.deepEqual(albumMembers(entries, picked).map((e) => e.id), ids, name);
    }
  });

  it('gives the highest true peak of its tracks, channels included', () => {
    const cases = [
      ['highest of the tracks', [{ truePeak: -3 }, { truePeak: -1.5 }, { truePeak: -7 }], -1.5],
      ['a channel above the file peak counts', [{ truePeak: -3, channelTruePeaks: [-3, -0.4] }, { truePeak: -1 }], -0.4],
      ['tracks without a peak are passed over', [{ truePeak: null }, { truePeak: -6 }], -6],
      ['no track with a peak: none', [{ truePeak: null }, { truePeak: null }], null],
    ];
    for (const [name, peaks, expected] of cases) {
      const album = albumLevels(peaks.map((p) => track(steady(-20, 2), p)));
      assert.equal(album.peak, expected, name);
      assert.equal(album.count, peaks.length, name);
    }
    assert.equal(albumLevels([]), null, 'no member, no album');
    assert.equal(albumLevels([track([])]).lufs, null, 'a silent album has no loudness');
  });
});

describe('album gain', () => {
  const settings = (album, target = -14, ceiling = -1) => ({ target, ceiling, album });

  it('gives every track of the album one gain by the rule, and others their own', () => {
    const loud = track(steady(-20, 10), { truePeak: -6 });
    const quiet = track(steady(-30, 10), { truePeak: -14 });
    const outside = track(steady(-25, 10), { truePeak: -10 });
    const album = albumLevels([loud, quiet]);
    const rule = gainFor(album.lufs, -6, -14, -1);
    for (const entry of [loud, quiet]) {
      const c = entryGain(entry, settings(album));
      assert.equal(c.album, true);
      near(c.gain, rule.gain, 1e-9, 'the album gain');
      assert.equal(c.limited, rule.limited);
    }
    // Each keeps its own level against the other: 10 LU apart after the gain too.
    const [g1, g2] = [loud, quiet].map((e) => e.lufs + entryGain(e, settings(album)).gain);
    near(g1 - g2, 10, 1e-9, 'dynamics kept');
    near(entryGain(quiet, settings(album)).predictedPeak, -14 + rule.gain, 1e-6, 'own peak moved by the album gain');
    // A file outside the album, and every file without one, keeps the track rule.
    assert.deepEqual(entryGain(outside, settings(album)), gainFor(outside.lufs, -10, -14, -1));
    assert.deepEqual(entryGain(loud, settings(null)), gainFor(loud.lufs, -6, -14, -1));
  });

  it('holds the album gain down by the highest peak of any track', () => {
    // Album at about -22.6 LUFS wants +8.6 dB; the loud track's -5 dBTP allows +4.
    const loud = track(steady(-20, 10), { truePeak: -5 });
    const quiet = track(steady(-30, 10), { truePeak: -20 });
    const album = albumLevels([loud, quiet]);
    const g = albumGain(album, settings(album));
    near(g.gain, 4, 1e-9, 'ceiling minus album peak');
    assert.equal(g.limited, true);
    const c = entryGain(quiet, settings(album));
    near(c.gain, 4, 1e-9, 'the quiet track is held by the loud one');
    near(c.predictedPeak, -16, 1e-9, 'its own peak');
    assert.equal(entryGain(loud, settings(album)).predictedPeak, -1);
  });

  it('marks the peak unknown where the album or the track has none, and falls back without loudness', () => {
    const known = track(steady(-20, 5), { truePeak: -8 });
    const unknown = track(steady(-22, 5), { truePeak: null });
    const album = albumLevels([known, unknown]);
    assert.equal(entryGain(known, settings(album)).peakUnknown, false);
    assert.equal(entryGain(unknown, settings(album)).peakUnknown, true);
    assert.equal(entryGain(unknown, settings(album)).predictedPeak, null);
    const quietest = track([], { lufs: -20 });
    const silent = albumLevels([quietest]);
    assert.equal(albumGain(silent, settings(silent)), null);
    assert.deepEqual(entryGain(quietest, settings(silent)), gainFor(-20, -3, -14, -1));
  });
});
