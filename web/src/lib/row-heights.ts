// Heights of the rows of a long list, for drawing only the rows in view: each
// row has an estimated height until it has been measured; offsets and the row
// at a position come from a Fenwick tree, so both cost O(log n).

export class RowHeights {
  private readonly heights: Float64Array;
  private readonly tree: Float64Array;

  constructor(
    readonly count: number,
    estimate: number,
  ) {
    this.heights = new Float64Array(count).fill(estimate);
    this.tree = new Float64Array(count + 1);
    // Linear build of the tree.
    for (let i = 1; i <= count; i++) {
      this.tree[i]! += estimate;
      const parent = i + (i & -i);
      if (parent <= count) this.tree[parent]! += this.tree[i]!;
    }
  }

  height(index: number): number {
    return this.heights[index] ?? 0;
  }

  /** Records a measured height; true when it changed. */
  set(index: number, height: number): boolean {
    const delta = height - this.heights[index]!;
    if (Math.abs(delta) < 0.5) return false;
    this.heights[index] = height;
    for (let i = index + 1; i <= this.count; i += i & -i) this.tree[i]! += delta;
    return true;
  }

  /** The top of a row: the sum of the heights before it. */
  offset(index: number): number {
    let sum = 0;
    for (let i = Math.min(index, this.count); i > 0; i -= i & -i) sum += this.tree[i]!;
    return sum;
  }

  total(): number {
    return this.offset(this.count);
  }

  /** The row at a position from the top (the last row past the end, 0 before the start). */
  indexAt(y: number): number {
    if (this.count === 0 || y <= 0) return 0;
    let pos = 0;
    let rest = y;
    let step = 1;
    while (step * 2 <= this.count) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= this.count && this.tree[next]! <= rest) {
        pos = next;
        rest -= this.tree[next]!;
      }
    }
    return Math.min(pos, this.count - 1);
  }
}
