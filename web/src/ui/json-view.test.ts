// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { errorBox } from './dom';
import { jsonView } from './json-view';

describe('jsonView', () => {
  it('shows keys and values as text, nested values collapsible', () => {
    const el = jsonView({ step: 'plan', detail: { tool: 'scan', args: ['a', 'b'] }, html: '<img src=x onerror=alert(1)>', n: 3, ok: true, none: null });
    expect([...el.querySelectorAll(':scope > dt')].map((d) => d.textContent)).toEqual(['step', 'detail', 'html', 'n', 'ok', 'none']);
    // Markup in values stays text.
    expect(el.querySelector('img')).toBeNull();
    expect(el.textContent).toContain('<img src=x onerror=alert(1)>');
    const nested = el.querySelector('details.j-nested') as HTMLDetailsElement;
    expect(nested.querySelector('summary')?.textContent).toBe('2 keys');
    expect(nested.open).toBe(true);
  });

  it('keeps large or deep values closed and marks empty ones', () => {
    const big = Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${i}`, i]));
    const el = jsonView({ big, deep: { a: { b: { c: 1 } } }, empty: [], blank: '' });
    const details = [...el.querySelectorAll('details')] as HTMLDetailsElement[];
    expect(details.map((d) => [d.querySelector('summary')?.textContent, d.open])).toEqual([
      ['20 keys', false],
      ['1 key', true],
      ['1 key', false],
      ['1 key', false],
    ]);
    expect(el.textContent).toContain('[ ]');
    expect(el.textContent).toContain('""');
  });

  it('renders plain values', () => {
    expect(jsonView('a\nb').textContent).toBe('a\nb');
    expect(jsonView(null).textContent).toBe('null');
  });
});

describe('errorBox', () => {
  it('announces the error and keeps its text whole', () => {
    const el = errorBox('line 1\nline 2 <b>', 'Could not save');
    expect(el.getAttribute('role')).toBe('alert');
    expect(el.textContent).toBe('Could not save: line 1\nline 2 <b>');
    expect(el.querySelector('b')).toBeNull();
  });
});
