// A message carried over one navigation (e.g. "Cluster created" after a form).

let pending: { text: string; links: { href: string; text: string }[] } | undefined;

export function setFlash(text: string, links: { href: string; text: string }[] = []): void {
  pending = { text, links };
}

export function takeFlash(): typeof pending {
  const p = pending;
  pending = undefined;
  return p;
}
