// A line diff for the stale review: the longest common subsequence of two short line lists
// (at most a few hundred lines each), as rows [op, text] with op " ", "-" or "+".
export function lineDiff(before, after) {
  const n = before.length, m = after.length;
  // common[i][j]: length of the LCS of before[i..] and after[j..]
  const common = Array.from({ length: n + 1 }, () => new Uint16Array(m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      common[i][j] = before[i] === after[j] ? common[i + 1][j + 1] + 1 : Math.max(common[i + 1][j], common[i][j + 1]);
  const rows = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (before[i] === after[j]) rows.push([" ", before[i++]]), j++;
    else if (common[i + 1][j] >= common[i][j + 1]) rows.push(["-", before[i++]]);
    else rows.push(["+", after[j++]]);
  }
  while (i < n) rows.push(["-", before[i++]]);
  while (j < m) rows.push(["+", after[j++]]);
  return rows;
}
