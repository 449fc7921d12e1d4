// Layout checks run inside the page: controls the transfers panel lies over, words split across
// lines, and text that spills out of its box or is clipped without an ellipsis. Each answers a
// list of readable findings, empty when the view is sound.
import type { Page } from "playwright-core";

/**
 * Words of this many characters or more are data (keys, identifiers), which may break anywhere,
 * and so are links and addresses; every other word must stay on one line.
 */
export const DATA_WORD_LENGTH = 20;

/**
 * Every control of the view (the topmost dialog's when one is open) brought into view as a user
 * would scroll to it, then hit-tested at its centre and corners: a point that hits the
 * transfers panel is a covered control.
 */
export function coveredByPanel(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const panel = document.querySelector('[data-testid="transfers-panel"]');
    if (!panel) return ["the transfers panel is not shown"];
    const layers = [...document.querySelectorAll<HTMLElement>(".MuiModal-root:not(.MuiModal-hidden)")];
    const scope: ParentNode = layers.length ? layers[layers.length - 1]! : document;
    const controls = scope.querySelectorAll<HTMLElement>(
      'button, a[href], input, select, textarea, [role="button"], [role="checkbox"], [role="switch"], [role="tab"], [role="menuitem"], [role="combobox"], [role="slider"], [tabindex]:not([tabindex="-1"])',
    );
    const found: string[] = [];
    for (const el of controls) {
      if (panel.contains(el)) continue;
      if (!el.checkVisibility({ visibilityProperty: true })) continue;
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      const inset = Math.min(3, r.width / 4, r.height / 4);
      const points = [
        [r.left + r.width / 2, r.top + r.height / 2],
        [r.left + inset, r.top + inset],
        [r.right - inset, r.bottom - inset],
      ];
      if (points.some(([x, y]) => panel.contains(document.elementFromPoint(x!, y!)))) {
        found.push(el.getAttribute("aria-label") || el.textContent?.trim().slice(0, 40) || el.outerHTML.slice(0, 80));
      }
    }
    return found;
  });
}

/** Words of the interface drawn across two lines, in the topmost dialog or the whole page. */
export function splitWords(page: Page): Promise<string[]> {
  return page.evaluate((dataLength) => {
    // The topmost open layer (dialog, menu) when there is one; the rest of the page lies under it.
    const layers = [...document.querySelectorAll<HTMLElement>(".MuiModal-root:not(.MuiModal-hidden)")];
    const root = layers.length ? layers[layers.length - 1]! : document.body;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const found: string[] = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? "";
      const owner = node.parentElement;
      if (!owner || !text.trim() || owner.closest("script, style, .cm-editor") || !owner.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      for (const token of text.matchAll(/\S+/g)) {
        if (token[0].length >= dataLength || /:\/\/|@/.test(token[0])) continue;
        // A word may wrap after a hyphen, a dash or a slash, as text does.
        for (const m of token[0].matchAll(/[^\-/–—]+/g)) {
          const word = m[0];
          if (word.length < 2) continue;
          const range = document.createRange();
          range.setStart(node, token.index! + m.index!);
          range.setEnd(node, token.index! + m.index! + word.length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
          if (lines.size > 1) found.push(`"${word}" in ${owner.tagName.toLowerCase()}${owner.getAttribute("role") ? `[${owner.getAttribute("role")}]` : ""}: "${text.trim().slice(0, 60)}"`);
        }
      }
    }
    return found;
  }, DATA_WORD_LENGTH);
}

/**
 * Boxes whose text does not fit: spilling past a box that shows its overflow, or clipped by one
 * that hides it without an ellipsis. The page's own scroll area may not scroll sideways.
 */
export function overflowingText(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const main = document.querySelector("main");
    if (main && main.scrollWidth > main.clientWidth + 1) found.push(`the page scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
    // The topmost open layer (dialog, menu) when there is one; the rest of the page lies under it.
    const layers = [...document.querySelectorAll<HTMLElement>(".MuiModal-root:not(.MuiModal-hidden)")];
    const root = layers.length ? layers[layers.length - 1]! : document.body;
    for (const el of root.querySelectorAll<HTMLElement>("*")) {
      if (el.closest("svg, .cm-editor, iframe, [data-testid='image-viewer-picture']")) continue;
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim());
      // Text hidden from every reader (the notch of an outlined field holds its label's twin).
      if (!ownText || el.closest('[aria-hidden="true"]')) continue;
      if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      const text = `${el.tagName.toLowerCase()} "${el.textContent?.trim().slice(0, 60)}"`;
      const style = getComputedStyle(el);
      // Cut by a box around it that hides its overflow (a scroll area only scrolls it away).
      const box = el.getBoundingClientRect();
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
        const overflow = getComputedStyle(up).overflowX;
        if (overflow === "auto" || overflow === "scroll") break;
        if (overflow !== "hidden" && overflow !== "clip") continue;
        const outer = up.getBoundingClientRect();
        if (box.width > 0 && (box.right > outer.right + 1 || box.left < outer.left - 1)) found.push(`cut by its container: ${text}`);
        break;
      }
      if (style.display === "inline" || el.clientWidth <= 1) continue;
      if (el.scrollWidth <= el.clientWidth + 1) continue;
      const clipped = style.overflowX === "hidden" || style.overflowX === "clip";
      const scrolls = style.overflowX === "auto" || style.overflowX === "scroll";
      if (scrolls || (clipped && style.textOverflow === "ellipsis")) continue;
      found.push(`${clipped ? "clipped" : "spills"}: ${text} (${el.scrollWidth} > ${el.clientWidth})`);
    }
    return found;
  });
}
