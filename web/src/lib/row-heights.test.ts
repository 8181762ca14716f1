import { describe, expect, it } from 'vitest';
import { RowHeights } from './row-heights';

describe('RowHeights', () => {
  it('gives offsets and the row at a position with estimated and measured heights', () => {
    const rows = new RowHeights(20_000, 30);
    expect(rows.total()).toBe(600_000);
    expect(rows.offset(10)).toBe(300);
    expect(rows.indexAt(0)).toBe(0);
    expect(rows.indexAt(29.9)).toBe(0);
    expect(rows.indexAt(30)).toBe(1);
    expect(rows.indexAt(10_000_000)).toBe(19_999);

    expect(rows.set(5, 130)).toBe(true);
    expect(rows.set(5, 130.2)).toBe(false);
    expect(rows.offset(5)).toBe(150);
    expect(rows.offset(6)).toBe(280);
    expect(rows.total()).toBe(600_100);
    // Inside the tall row, and just after it.
    expect(rows.indexAt(200)).toBe(5);
    expect(rows.indexAt(280)).toBe(6);
  });

  it.each([0, 1, 7, 1000])('agrees with a plain sum for %i rows', (n) => {
    const rows = new RowHeights(n, 10);
    const plain = Array.from({ length: n }, (_, i) => 10 + ((i * 37) % 50));
    plain.forEach((h, i) => rows.set(i, h));
    let sum = 0;
    for (let i = 0; i < n; i++) {
      expect(rows.offset(i)).toBe(sum);
      expect(rows.indexAt(sum + plain[i]! / 2)).toBe(i);
      sum += plain[i]!;
    }
    expect(rows.total()).toBe(sum);
  });
});
