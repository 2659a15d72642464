// Base64 text into bytes, as the service sends a file's content. Shared by the
// loading worker and by the page, which loads on its own thread where no
// worker can be made.

// A slice at a time, so that a long text never blocks for long; on the page
// itself it yields between slices.
export async function decodeBase64(text, yieldBetweenSlices) {
  if (text.length % 4 !== 0) throw new Error('The file arrived damaged (its base64 text has a bad length).');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array(text.length / 4 * 3 - padding);
  const SLICE = 1 << 20;
  const native = typeof Uint8Array.fromBase64 === 'function';
  let offset = 0;
  for (let i = 0; i < text.length; i += SLICE) {
    const part = text.slice(i, i + SLICE);
    if (native) {
      const bytes = Uint8Array.fromBase64(part);
      out.set(bytes, offset);
      offset += bytes.length;
    } else {
      const binary = atob(part);
      for (let j = 0; j < binary.length; j++) out[offset++] = binary.charCodeAt(j);
    }
    if (yieldBetweenSlices) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return out;
}
