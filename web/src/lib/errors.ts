// Turning failed HTTP answers into the text shown to the operator.
//
// The server answers failures with {"error": text}; that text is shown exactly
// as it comes (it may span several lines, e.g. validation messages). Anything
// else (a proxy's HTML page, an empty body) gets a short generic description.

const MAX_BODY_EXCERPT = 200;

/** The error text of an answer with a failure status. */
export function errorTextFromAnswer(status: number, statusText: string, body: string): string {
  const fromJson = errorTextFromJson(body);
  if (fromJson !== undefined) return fromJson;
  const head = `HTTP ${status}${statusText ? ` ${statusText}` : ''}`;
  const excerpt = plainExcerpt(body);
  return excerpt ? `${head}: ${excerpt}` : head;
}

/** The "error" (or, failing that, "message") text of a JSON object body. */
export function errorTextFromJson(body: string): string | undefined {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return undefined;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (typeof record.error === 'string') return record.error;
  if (typeof record.message === 'string') return record.message;
  return undefined;
}

function plainExcerpt(body: string): string {
  const text = body
    .replace(/<[^>]*>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (text.length <= MAX_BODY_EXCERPT) return text;
  return `${text.slice(0, MAX_BODY_EXCERPT)}…`;
}

/** Text for a request that never got an answer. */
export function networkErrorText(cause: unknown): string {
  const detail = cause instanceof Error && cause.message ? ` (${cause.message})` : '';
  return `Cannot reach the server${detail}`;
}

/** Text for any error caught while talking to the API. */
export function describeError(err: unknown): string {
  if (err instanceof Error) return err.message || err.name;
  if (typeof err === 'string') return err;
  return 'Unexpected error';
}
