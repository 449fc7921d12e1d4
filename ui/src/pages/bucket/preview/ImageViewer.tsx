// The full-screen picture viewer: zoom about the pointer, pan within bounds, pinch, keys, and
// stepping through the folder's files. The picture is only ever an <img> of a presigned link.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Dialog from "@mui/material/Dialog";
import IconButton from "@mui/material/IconButton";
import Tooltip from "@mui/material/Tooltip";
import Typography from "@mui/material/Typography";
import CloseIcon from "@mui/icons-material/Close";
import ZoomInIcon from "@mui/icons-material/ZoomIn";
import ZoomOutIcon from "@mui/icons-material/ZoomOut";
import PrevIcon from "@mui/icons-material/ChevronLeft";
import NextIcon from "@mui/icons-material/ChevronRight";
import { useT } from "../../../lib/i18n";
import type { PreviewNavigation } from "./usePreviewNavigation";
import { KEY_ZOOM_STEP, MAX_ZOOM, type Size, type View, clampPan, fitZoom, minZoom, wheelFactor, wheelPixels, zoomAbout, zoomPercent } from "./zoom";

export const IMAGE_LOAD_TIMEOUT_MS = 30_000;
// The viewer is dark in both themes: its controls keep light text, pressed ones a light fill.
const onDark = {
  color: "#f3f4f6", borderColor: "#ffffff59",
  "&.MuiButton-contained": { bgcolor: "#f3f4f6", color: "#0b0f14" },
  "&.Mui-disabled": { color: "#ffffff4d" },
};

export interface ImageViewerProps {
  name: string;
  src: string | null;
  loadError: string | null;
  navigation: PreviewNavigation;
  selected?: boolean;
  onToggleSelected?: () => void;
  onRetry: () => void;
  onClose: () => void;
}

export function ImageViewer({ name, src, loadError, navigation, selected, onToggleSelected, onRetry, onClose }: ImageViewerProps) {
  const t = useT();
  const viewport = useRef<HTMLDivElement | null>(null);
  // The dialog mounts its content a moment later, so the viewport is known through its ref callback.
  const [viewportElement, setViewportElement] = useState<HTMLDivElement | null>(null);
  const attachViewport = useCallback((el: HTMLDivElement | null) => {
    viewport.current = el;
    setViewportElement(el);
  }, []);
  const [box, setBox] = useState<Size>({ width: 0, height: 0 });
  const [picture, setPicture] = useState<Size>({ width: 0, height: 0 });
  const [view, setView] = useState<View>({ zoom: 1, x: 0, y: 0 });
  const [fitted, setFitted] = useState(true);
  const [status, setStatus] = useState<"loading" | "ready" | "error">("loading");
  const [error, setError] = useState<string | null>(null);
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const [dragging, setDragging] = useState(false);
  const state = useRef({ view, picture, box, fitted });
  state.current = { view, picture, box, fitted };

  const fit = fitZoom(picture, box);
  const hasNav = navigation.total > 1 || navigation.next !== undefined;
  const blocked = navigation.busy;

  // A new link starts loading, with a time limit.
  useEffect(() => {
    setStatus("loading");
    setError(null);
    setPicture({ width: 0, height: 0 });
    if (!src) return;
    const timer = window.setTimeout(() => {
      setStatus((s) => (s === "loading" ? "error" : s));
      setError((e) => e ?? t("The image took too long to load. Try again or download it."));
    }, IMAGE_LOAD_TIMEOUT_MS);
    return () => window.clearTimeout(timer);
  }, [src, t]);

  // The viewport's size; a fitted picture stays fitted, others keep at least the new minimum.
  useLayoutEffect(() => {
    const el = viewportElement;
    if (!el) return;
    const measure = () => setBox({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [viewportElement]);
  useEffect(() => {
    const { fitted: wasFitted, view: v } = state.current;
    const f = fitZoom(picture, box);
    if (wasFitted) setView({ zoom: f, x: 0, y: 0 });
    else setView(clampPan({ ...v, zoom: Math.max(minZoom(f), v.zoom) }, picture, box));
  }, [box, picture]);

  const zoomTo = useCallback((zoom: number, p = { x: 0, y: 0 }) => {
    const { view: v, picture: pic, box: b } = state.current;
    setFitted(false);
    setView(zoomAbout(v, zoom, p, pic, b));
  }, []);
  const toFit = useCallback(() => {
    setFitted(true);
    setView({ zoom: fitZoom(state.current.picture, state.current.box), x: 0, y: 0 });
  }, []);
  const actualSize = useCallback(() => {
    setFitted(false);
    setView(clampPan({ zoom: 1, x: 0, y: 0 }, state.current.picture, state.current.box));
  }, []);
  const pan = useCallback((dx: number, dy: number) => {
    const { view: v, picture: pic, box: b } = state.current;
    setView(clampPan({ ...v, x: v.x + dx, y: v.y + dy }, pic, b));
  }, []);

  // A point of the page relative to the viewport's centre.
  const local = (clientX: number, clientY: number) => {
    const r = viewport.current!.getBoundingClientRect();
    return { x: clientX - r.left - r.width / 2, y: clientY - r.top - r.height / 2 };
  };

  useEffect(() => {
    const el = viewportElement;
    if (!el) return;
    el.focus();
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const px = wheelPixels(e.deltaY, e.deltaMode, state.current.box.height);
      zoomTo(state.current.view.zoom * wheelFactor(px), local(e.clientX, e.clientY));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [zoomTo, viewportElement]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const onButton = (e.target as HTMLElement).closest("button") !== null;
    const step = e.shiftKey ? 120 : 40;
    switch (e.key) {
      case "+":
      case "=":
        zoomTo(view.zoom * KEY_ZOOM_STEP);
        break;
      case "-":
      case "_":
        zoomTo(view.zoom / KEY_ZOOM_STEP);
        break;
      case "0":
        toFit();
        break;
      case "1":
        actualSize();
        break;
      case "ArrowLeft":
        if (!e.shiftKey && hasNav) {
          if (!e.repeat && !blocked) navigation.previous?.();
        } else pan(step, 0);
        break;
      case "ArrowRight":
        if (!e.shiftKey && hasNav) {
          if (!e.repeat && !blocked) navigation.next?.();
        } else pan(-step, 0);
        break;
      case "ArrowUp":
        pan(0, step);
        break;
      case "ArrowDown":
        pan(0, -step);
        break;
      case " ":
        if (onToggleSelected && !onButton) onToggleSelected();
        else return;
        break;
      case "Escape":
        onClose();
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const onPointerDown = (e: ReactPointerEvent) => {
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
    setDragging(true);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const before = pointers.current.get(e.pointerId);
    if (!before) return;
    const all = [...pointers.current.entries()];
    if (all.length >= 2) {
      const [a, b] = all.map(([id, p]) => (id === e.pointerId ? { x: e.clientX, y: e.clientY } : p));
      const [a0, b0] = all.map(([, p]) => p);
      const d0 = Math.hypot(a0!.x - b0!.x, a0!.y - b0!.y) || 1;
      const d1 = Math.hypot(a!.x - b!.x, a!.y - b!.y) || 1;
      const mid0 = local((a0!.x + b0!.x) / 2, (a0!.y + b0!.y) / 2);
      const mid1 = local((a!.x + b!.x) / 2, (a!.y + b!.y) / 2);
      const { view: v, picture: pic, box: bx } = state.current;
      const zoomed = zoomAbout(v, v.zoom * (d1 / d0), mid0, pic, bx);
      setFitted(false);
      setView(clampPan({ ...zoomed, x: zoomed.x + mid1.x - mid0.x, y: zoomed.y + mid1.y - mid0.y }, pic, bx));
    } else pan(e.clientX - before.x, e.clientY - before.y);
    pointers.current.set(e.pointerId, { x: e.clientX, y: e.clientY });
  };
  const onPointerUp = (e: ReactPointerEvent) => {
    pointers.current.delete(e.pointerId);
    if (pointers.current.size === 0) setDragging(false);
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    if (fitted) zoomTo(Math.max(1, 2.5 * fit), local(e.clientX, e.clientY));
    else toFit();
  };

  const overflows = picture.width * view.zoom > box.width + 1 || picture.height * view.zoom > box.height + 1;
  const shownError = loadError ?? error;
  const position = `${navigation.index + 1} / ${navigation.total}`;
  const description = [
    hasNav ? t("Left and Right switch previews. Shift plus arrow keys pans the image.") : t("Arrow keys pan the image."),
    onToggleSelected ? t("Space toggles file selection.") : "",
    t("Scroll or pinch to zoom. Drag to pan. Plus and minus zoom, 0 fits the image, 1 shows actual size. Escape closes."),
  ].filter(Boolean).join(" ");

  return (
    <Dialog open fullScreen onClose={onClose} slotProps={{ paper: { sx: { bgcolor: "#0b0f14", color: "#f3f4f6" } } }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: 1.5, px: 2, py: 1, borderBottom: "1px solid #ffffff1f" }}>
        <Typography sx={{ flex: 1, minWidth: 0, fontWeight: 700, fontSize: 14 }} noWrap title={name}>{name}</Typography>
        {onToggleSelected && (
          <Button size="small" variant={selected ? "contained" : "outlined"} aria-label={t("Select file")} sx={onDark} aria-pressed={selected} onClick={onToggleSelected}>
            {selected ? t("Selected") : t("Select")}
          </Button>
        )}
        {hasNav && <Typography aria-label={t("Preview position")} sx={{ fontSize: 13, fontVariantNumeric: "tabular-nums" }}>{position}</Typography>}
        <Tooltip title={t("Close viewer (Esc)")}>
          <IconButton aria-label={t("Close viewer")} onClick={onClose} sx={onDark}><CloseIcon /></IconButton>
        </Tooltip>
      </Box>
      <Box
        ref={attachViewport}
        role="region"
        aria-label={t("Image viewport")}
        aria-describedby="image-viewer-help"
        tabIndex={0}
        autoFocus
        onKeyDown={onKeyDown}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onDoubleClick={onDoubleClick}
        sx={{ flex: 1, position: "relative", overflow: "hidden", touchAction: "none", outline: "none", cursor: overflows ? (dragging ? "grabbing" : "grab") : "zoom-in" }}
      >
        <span id="image-viewer-help" style={{ position: "absolute", width: 1, height: 1, overflow: "hidden", clip: "rect(0 0 0 0)" }}>{description}</span>
        {src && !shownError && (
          <img
            src={src}
            alt={name}
            draggable={false}
            data-testid="image-viewer-picture"
            onLoad={(e) => {
              const img = e.currentTarget;
              if (!img.naturalWidth || !img.naturalHeight) {
                setStatus("error");
                setError(t("This image could not be decoded. Try again or download it."));
                return;
              }
              setFitted(true);
              setPicture({ width: img.naturalWidth, height: img.naturalHeight });
              setStatus("ready");
            }}
            onError={() => {
              setStatus("error");
              setError(t("Could not load this image. Try again to refresh its link, or download it."));
            }}
            style={{
              position: "absolute", left: "50%", top: "50%", width: picture.width || undefined, height: picture.height || undefined,
              transform: `translate(-50%, -50%) translate(${view.x}px, ${view.y}px) scale(${view.zoom})`, transformOrigin: "center",
              visibility: status === "ready" ? "visible" : "hidden", userSelect: "none", maxWidth: "none",
            }}
          />
        )}
        {status === "loading" && !shownError && (
          <Box sx={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center" }}>
            <CircularProgress color="inherit" aria-label={t("Loading image")} />
          </Box>
        )}
        {shownError && (
          <Box sx={{ position: "absolute", inset: 0, display: "flex", flexDirection: "column", gap: 2, alignItems: "center", justifyContent: "center", p: 4, textAlign: "center" }}>
            <Typography role="alert" sx={{ maxWidth: 520 }}>{shownError}</Typography>
            <Button variant="contained" onClick={onRetry}>{t("Try again")}</Button>
          </Box>
        )}
        {hasNav && (
          <>
            <Tooltip title={t("Previous file (Left)")}>
              <span style={{ position: "absolute", left: 12, top: "50%", transform: "translateY(-50%)" }}>
                <IconButton aria-label={t("Previous file")} disabled={!navigation.previous || blocked} onClick={navigation.previous} sx={{ ...onDark, bgcolor: "#00000080", "&:hover": { bgcolor: "#000000b0" } }}><PrevIcon /></IconButton>
              </span>
            </Tooltip>
            <Tooltip title={t("Next file (Right)")}>
              <span style={{ position: "absolute", right: 12, top: "50%", transform: "translateY(-50%)" }}>
                <IconButton aria-label={t("Next file")} disabled={!navigation.next || blocked} onClick={navigation.next} sx={{ ...onDark, bgcolor: "#00000080", "&:hover": { bgcolor: "#000000b0" } }}><NextIcon /></IconButton>
              </span>
            </Tooltip>
          </>
        )}
      </Box>
      {(navigation.busy || navigation.error) && (
        <Typography role="status" sx={{ textAlign: "center", fontSize: 13, py: 0.5 }}>
          {navigation.busy ? t("Looking for the next previewable file...") : navigation.error}
        </Typography>
      )}
      <Box role="group" aria-label={t("Image zoom controls")} sx={{ display: "flex", justifyContent: "center", alignItems: "center", gap: 1, py: 1, borderTop: "1px solid #ffffff1f" }}>
        <Tooltip title={t("Zoom out (-)")}>
          <span><IconButton aria-label={t("Zoom out (-)")} disabled={view.zoom <= minZoom(fit) + 1e-9} onClick={() => zoomTo(view.zoom / KEY_ZOOM_STEP)} sx={onDark}><ZoomOutIcon /></IconButton></span>
        </Tooltip>
        <Typography data-testid="zoom-level" sx={{ minWidth: 56, textAlign: "center", fontSize: 13, fontVariantNumeric: "tabular-nums" }}>{zoomPercent(view.zoom)}</Typography>
        <Tooltip title={t("Zoom in (+)")}>
          <span><IconButton aria-label={t("Zoom in (+)")} disabled={view.zoom >= MAX_ZOOM - 1e-9} onClick={() => zoomTo(view.zoom * KEY_ZOOM_STEP)} sx={onDark}><ZoomInIcon /></IconButton></span>
        </Tooltip>
        <Tooltip title={t("Fit to screen (0)")}>
          <Button size="small" variant={fitted ? "contained" : "text"} aria-pressed={fitted} onClick={toFit} sx={onDark}>{t("Fit")}</Button>
        </Tooltip>
        <Tooltip title={t("Actual size, 100% (1)")}>
          <Button size="small" variant={!fitted && view.zoom === 1 ? "contained" : "text"} aria-pressed={!fitted && view.zoom === 1} onClick={actualSize} sx={onDark}>1:1</Button>
        </Tooltip>
      </Box>
    </Dialog>
  );
}
