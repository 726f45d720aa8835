// Summaries of measured values for the benchmarks.

// The p-th percentile (0–100) by nearest rank below; null for no values.
export function percentile(values, p) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
