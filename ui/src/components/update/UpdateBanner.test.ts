import { expect, it } from "vitest";
import { translate, type TFunction } from "../../lib/i18n";
import type { UpdateStatus } from "../../lib/stores";
import { bannerOf, busyText } from "./UpdateBanner";

const t: TFunction = (k, v) => translate("en", k, v);
const view = (phase: object, installed: object | null = null) => ({ phase, installed }) as unknown as UpdateStatus;

it.each([
  [view({ state: "installing", version: "2.0" }), null, "installing"],
  [view({ state: "ready", version: "2.0", notes: null }), null, "ready"],
  [view({ state: "ready", version: "2.0" }), "2.0", null],
  [view({ state: "ready", version: "2.1" }), "2.0", "ready"],
  [view({ state: "ready", version: "2.0" }, { version: "1.9" }), "2.0", "installed"],
  [view({ state: "idle" }, { version: "1.9", notes: null }), null, "installed"],
  [view({ state: "downloading", version: "2.0" }), null, null],
  [view({ state: "failed", message: "x" }), null, null],
  [null, null, null],
])("banner of %j with later %s", (v, later, kind) => expect(bannerOf(v, later)?.kind ?? null).toBe(kind));

it.each([
  [1, 2, "1 backup or restore run(s) and 2 transfer(s) are running."],
  [3, 0, "3 backup or restore run(s) are running."],
  [0, 2, "2 transfer(s) are running."],
])("busy text for %d backups and %d transfers", (b, tr, text) => expect(busyText(t, b, tr)).toBe(text));
