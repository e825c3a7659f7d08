// Time values that the pages pass to the core, read from the page's clock: the stamp
// that names an exported or stored file (local time, YYYYMMDD-HHMMSS) and the UTC
// creation time of a problem report (ISO 8601 with milliseconds and "Z").

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function fileStamp(at: Date): string {
  const date = `${String(at.getFullYear()).padStart(4, '0')}${two(at.getMonth() + 1)}${two(at.getDate())}`;
  return `${date}-${two(at.getHours())}${two(at.getMinutes())}${two(at.getSeconds())}`;
}

export function createdAtText(at: Date): string {
  return at.toISOString();
}

// The text of a failure as the user should read it: a command's error text as it
// came, an error object's message.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (typeof reason === 'object' && reason !== null && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}
