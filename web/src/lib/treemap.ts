// Squarified treemap layout: rectangles whose areas follow the weights, laid out row by row so
// that each row keeps its rectangles as close to square as it can. Weights must be sorted
// largest first (the space map's order); zero weights get no rectangle.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

function worst(row: number[], side: number, scale: number): number {
  const sum = row.reduce((a, b) => a + b, 0) * scale;
  if (sum === 0) return Infinity;
  const max = Math.max(...row) * scale;
  const min = Math.min(...row) * scale;
  const s2 = side * side;
  return Math.max((s2 * max) / (sum * sum), (sum * sum) / (s2 * min));
}

export function squarify(weights: number[], box: Rect): (Rect | null)[] {
  const out: (Rect | null)[] = weights.map(() => null);
  const total = weights.reduce((a, b) => a + (b > 0 ? b : 0), 0);
  if (total <= 0 || box.w <= 0 || box.h <= 0) return out;
  const scale = (box.w * box.h) / total;
  let { x, y, w, h } = box;
  let i = 0;
  while (i < weights.length && weights[i] > 0) {
    const side = Math.min(w, h);
    const row: number[] = [weights[i]];
    let j = i + 1;
    while (j < weights.length && weights[j] > 0 && worst([...row, weights[j]], side, scale) <= worst(row, side, scale)) {
      row.push(weights[j]);
      j++;
    }
    const rowArea = row.reduce((a, b) => a + b, 0) * scale;
    if (w >= h) {
      // A column on the left, as wide as the row's area needs.
      const colW = rowArea / h;
      let cy = y;
      row.forEach((v, k) => {
        const rh = (v * scale) / colW;
        out[i + k] = { x, y: cy, w: colW, h: rh };
        cy += rh;
      });
      x += colW;
      w -= colW;
    } else {
      const rowH = rowArea / w;
      let cx = x;
      row.forEach((v, k) => {
        const rw = (v * scale) / rowH;
        out[i + k] = { x: cx, y, w: rw, h: rowH };
        cx += rw;
      });
      y += rowH;
      h -= rowH;
    }
    i = j;
  }
  return out;
}
