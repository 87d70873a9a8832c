// Random values come from getRandomValues: the app's page is not guaranteed a secure
// context, and crypto.randomUUID exists only in one.

function randomBytes(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  crypto.getRandomValues(bytes);
  return bytes;
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** A random version-4 UUID in its lower-case 8-4-4-4-12 form. */
export function uuidV4(): string {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = hex(b);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** Up to `length` random characters of 0-9 and a-z. */
export function randomBase36(length: number): string {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return (words[0].toString(36) + words[1].toString(36)).slice(0, length);
}
