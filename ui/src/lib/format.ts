// Display forms shared by the pages.

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"];

/** "0 B" for 0 (or no size), else one decimal of the largest 1024-power unit that fits ("1.5 KB"). */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const unit = Math.min(SIZE_UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  return `${(bytes / 1024 ** unit).toFixed(1)} ${SIZE_UNITS[unit]}`;
}

/** The last non-empty "/" segment of an object key, or the key itself. */
export const lastSegment = (key: string): string => key.split("/").filter(Boolean).pop() ?? key;
