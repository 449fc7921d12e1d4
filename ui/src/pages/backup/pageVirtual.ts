// Lists of the page drawn only where they are in view: the page scrolls as a whole (in the
// frame's main column), so each list finds that scroller, follows where it starts in it, and
// draws the items in and near the window, measured as they are drawn.
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";

/**
 * What scrolls the page that holds `el`: the frame's main column, else the nearest ancestor that
 * scrolls up and down. (An ancestor that scrolls only sideways, as a wide table's container does,
 * also computes as scrolling up and down, so the main column is asked for first.)
 */
export function scrollParent(el: Element): HTMLElement {
  const main = el.closest("main");
  if (main) return main;
  for (let at = el.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === "auto" || overflowY === "scroll") return at;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

export interface PageListOptions {
  count: number;
  estimateSize(index: number): number;
  getItemKey(index: number): string;
  /** Space between items, in pixels. */
  gap?: number;
  /** Items drawn beyond each edge of the window... */
  overscan: number;
  /** ...as long as they are within this many pixels of it. */
  reach: number;
}

/**
 * A virtualizer for the items of `list`, an element of the page: its item offsets count from the
 * top of the scroller's content (`scrollMargin` is where the list starts), so an item at offset
 * `start` goes at `start - scrollMargin` inside the list. An item that holds the focus stays
 * drawn, so the keyboard never loses its place.
 */
export function usePageList(list: RefObject<HTMLElement | null>, options: PageListOptions): Virtualizer<HTMLElement, Element> {
  const scroller = useRef<HTMLElement | null>(null);
  const focused = useRef<number | null>(null);
  const self = useRef<Virtualizer<HTMLElement, Element> | null>(null);
  // Unknown until the list is in the page: nothing is drawn before it is placed.
  const [margin, setMargin] = useState<number | null>(null);
  const { reach } = options;
  const virtualizer = useVirtualizer<HTMLElement, Element>({
    count: options.count,
    estimateSize: options.estimateSize,
    getItemKey: options.getItemKey,
    gap: options.gap ?? 0,
    overscan: options.overscan,
    scrollMargin: margin ?? 0,
    getScrollElement: () => {
      if (!scroller.current && list.current) scroller.current = scrollParent(list.current);
      return scroller.current;
    },
    // Before the scroller is measured, the window's height: the first render draws what shows.
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    initialOffset: () => scroller.current?.scrollTop ?? 0,
    rangeExtractor: (range: Range) => {
      if (margin === null) return [];
      const indexes = defaultRangeExtractor(range);
      const v = self.current;
      const keep = focused.current;
      const shown = v
        ? indexes.filter((i) => {
            const m = v.measurementsCache[i];
            const top = (v.scrollOffset ?? 0) - reach;
            const bottom = (v.scrollOffset ?? 0) + (v.scrollRect?.height ?? 0) + reach;
            return !m || (m.end >= top && m.start <= bottom);
          })
        : indexes;
      if (keep !== null && keep < range.count && !shown.includes(keep)) return [...shown, keep].sort((a, b) => a - b);
      return shown;
    },
  });
  self.current = virtualizer;

  // Where the list starts in the scroller's content moves whenever something above it changes
  // size, and then one of its ancestors does too.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const s = (scroller.current ??= scrollParent(el));
    const place = () => setMargin(Math.round(el.getBoundingClientRect().top - s.getBoundingClientRect().top + s.scrollTop));
    place();
    const observer = new ResizeObserver(place);
    for (let at = el.parentElement; at && at !== s; at = at.parentElement) observer.observe(at);
    // The focused item, kept drawn.
    const onFocus = (e: FocusEvent) => {
      const item = (e.target as Element | null)?.closest?.("[data-index]");
      focused.current = item && el.contains(item) ? Number(item.getAttribute("data-index")) : null;
    };
    const onBlur = (e: FocusEvent) => {
      if (!e.relatedTarget || !el.contains(e.relatedTarget as Node)) focused.current = null;
    };
    el.addEventListener("focusin", onFocus);
    el.addEventListener("focusout", onBlur);
    return () => {
      observer.disconnect();
      el.removeEventListener("focusin", onFocus);
      el.removeEventListener("focusout", onBlur);
    };
  }, [list]);

  return virtualizer;
}
