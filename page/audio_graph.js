// The sound path: <audio> -> MediaElementAudioSourceNode -> gain (normalise)
// -> volume -> destination, with the level after the gain split into left and
// right analysers for the meter. Made ahead of the first playback where the
// browser lets an audio context start without a gesture (the application's
// window does): starting one takes a few hundred milliseconds, which would
// otherwise delay the first sound after Play. Elsewhere the context waits,
// suspended, for the first playback's gesture.
import { $ } from './dom.js';
import { state } from './state.js';

export const audio = $('#audio');

export const graph = { context: null, source: null, gain: null, volume: null, analysers: null, failed: false };

export function ensureGraph() {
  if (graph.context || graph.failed) return graph.context;
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) { graph.failed = true; return null; }
  try {
    const context = new Context();
    const source = context.createMediaElementSource(audio);
    const gain = context.createGain();
    const volume = context.createGain();
    const tap = context.createGain();
    tap.channelCount = 2;
    tap.channelCountMode = 'explicit';
    tap.channelInterpretation = 'speakers';
    const splitter = context.createChannelSplitter(2);
    const analysers = [context.createAnalyser(), context.createAnalyser()];
    for (const a of analysers) a.fftSize = 2048;
    source.connect(gain);
    gain.connect(volume);
    volume.connect(context.destination);
    gain.connect(tap);
    tap.connect(splitter);
    splitter.connect(analysers[0], 0);
    splitter.connect(analysers[1], 1);
    volume.gain.value = state.volume;
    Object.assign(graph, { context, source, gain, volume, analysers });
  } catch (_) {
    graph.failed = true;
  }
  return graph.context;
}

// Makes the graph while the page is idle and leaves its context suspended,
// holding no audio device, until something plays (playback resumes it). A
// browser that wants a gesture first makes the context suspended anyway.
export function prepareGraph() {
  if (graph.context || graph.failed) return;
  const context = ensureGraph();
  if (context && context.state === 'running' && audio.paused) context.suspend().catch(() => {});
}
