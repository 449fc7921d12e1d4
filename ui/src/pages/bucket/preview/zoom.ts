// The picture viewer's geometry: fit and limits of the zoom, the pan bounds, zooming about a point.

export interface Size {
  width: number;
  height: number;
}
export interface View {
  zoom: number;
  x: number;
  y: number;
}

export const MAX_ZOOM = 8;
export const KEY_ZOOM_STEP = 1.4;

export function fitZoom(picture: Size, viewport: Size): number {
  if (!picture.width || !picture.height || !viewport.width || !viewport.height) return 1;
  return Math.min(1, viewport.width / picture.width, viewport.height / picture.height);
}

export const minZoom = (fit: number) => Math.min(0.01, fit / 4);

export const clampZoom = (zoom: number, fit: number) => Math.min(MAX_ZOOM, Math.max(minZoom(fit), zoom));

/** Keeps the picture from leaving more empty space than it overhangs. */
export function clampPan(view: View, picture: Size, viewport: Size): View {
  const limitX = Math.max(0, (picture.width * view.zoom - viewport.width) / 2);
  const limitY = Math.max(0, (picture.height * view.zoom - viewport.height) / 2);
  return { zoom: view.zoom, x: Math.max(-limitX, Math.min(limitX, view.x)), y: Math.max(-limitY, Math.min(limitY, view.y)) };
}

/** Zooms to `zoom` about the point p (relative to the viewport's centre). */
export function zoomAbout(view: View, zoom: number, p: { x: number; y: number }, picture: Size, viewport: Size): View {
  const fit = fitZoom(picture, viewport);
  const next = clampZoom(zoom, fit);
  const ratio = next / view.zoom;
  return clampPan({ zoom: next, x: p.x - ratio * (p.x - view.x), y: p.y - ratio * (p.y - view.y) }, picture, viewport);
}

/** The wheel's vertical delta in pixels: lines count 16, pages the viewport's height. */
export function wheelPixels(deltaY: number, deltaMode: number, viewportHeight: number): number {
  if (deltaMode === 1) return deltaY * 16;
  if (deltaMode === 2) return deltaY * viewportHeight;
  return deltaY;
}

export const wheelFactor = (pixels: number) => Math.exp(-0.0018 * pixels);

/** The zoom in percent: one decimal below 1 %, else whole. */
export function zoomPercent(zoom: number): string {
  const percent = zoom * 100;
  return percent < 1 ? `${percent.toFixed(1)}%` : `${Math.round(percent)}%`;
}
