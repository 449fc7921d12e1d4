import { beforeEach, describe, expect, it, vi } from "vitest";

// A working local storage for the saved stores; records put here before the stores load.
const backing = new Map<string, string>();
vi.stubGlobal("localStorage", {
  getItem: (k: string) => backing.get(k) ?? null,
  setItem: (k: string, v: string) => void backing.set(k, v),
  removeItem: (k: string) => void backing.delete(k),
});
backing.set("quelt-s3-client-settings", JSON.stringify({ state: { defaultRegion: "eu-west-1" }, version: 0 }));
backing.set("quelt-data-clipboard", JSON.stringify({ state: { items: [{ profileId: "a" }], mode: "move" }, version: 0 }));
backing.set("quelt-data-history", JSON.stringify({ state: { recentPaths: ["s3://b/x/"] }, version: 0 }));
backing.set("quelt-data-language", JSON.stringify({ state: { preference: "fr", system: "vi" }, version: 0 }));

const stores = await import("./stores");
const api = await import("./api");
const i18n = await import("./i18n");
const tr = await import("./transfers");
const { useSettingsStore, useAppStore, useClipboardStore, useHistoryStore, useProfileStore, useMonitorStore } = stores;

describe("saved stores", () => {
  it("load legacy keys, migrate the clipboard and rebuild history entries", () => {
    expect(useSettingsStore.getState().defaultRegion).toBe("eu-west-1");
    expect(useClipboardStore.getState().items).toEqual([]);
    expect(JSON.parse(backing.get("quelt-data-clipboard")!).version).toBe(1);
    expect(useHistoryStore.getState().recentPathEntries).toEqual([{ path: "s3://b/x/" }]);
    expect(i18n.useLanguageStore.getState()).toMatchObject({ preference: "system", system: "vi", language: "vi" });
    useSettingsStore.getState().setDefaultRegion("ap-south-1");
    expect(backing.has("quelt-s3-client-settings")).toBe(false);
    expect(JSON.parse(backing.get("quelt-data-settings")!)).toMatchObject({ state: { defaultRegion: "ap-south-1" }, version: 0 });
  });

  it.each([
    ["bandwidth 32", () => useSettingsStore.getState().setTransferBandwidthKiB(32), "transferBandwidthKiB", 0],
    ["bandwidth 64", () => useSettingsStore.getState().setTransferBandwidthKiB(64), "transferBandwidthKiB", 64],
    ["parts 17", () => useSettingsStore.getState().setPartsPerUpload(17), "partsPerUpload", 4],
    ["parts 16", () => useSettingsStore.getState().setPartsPerUpload(16), "partsPerUpload", 16],
    ["preview 0.4", () => useSettingsStore.getState().setMaxTextPreviewSizeMb(0.4), "maxTextPreviewSizeMb", 1],
    ["preview 250", () => useSettingsStore.getState().setMaxTextPreviewSizeMb(250), "maxTextPreviewSizeMb", 100],
  ] as const)("setting %s", (_, act, field, expected) => {
    act();
    expect(useSettingsStore.getState()[field]).toBe(expected);
  });

  it("tabs: an existing path only activates, discovery is titled Buckets, removing the last leaves none", () => {
    const app = useAppStore.getState();
    app.addTab({ title: "X", path: "/", icon: "cloud" });
    expect(useAppStore.getState().tabs).toHaveLength(1);
    app.addTab({ title: "whatever", path: "/?view=discovery", icon: "cloud" });
    const added = useAppStore.getState().tabs[1]!;
    expect(added.title).toBe("Buckets");
    expect(useAppStore.getState().activeTabId).toBe(added.id);
    app.removeTab(added.id);
    expect(useAppStore.getState().activeTabId).toBe("home");
    app.removeTab("home");
    expect(useAppStore.getState()).toMatchObject({ tabs: [], activeTabId: null });
    app.resetApp();
  });

  it("a profile switch drops cut items of another profile and keeps copied ones", () => {
    useClipboardStore.getState().copy([{ profileId: "a" }]);
    useProfileStore.getState().setActiveProfileId("b");
    expect(useClipboardStore.getState().items).toHaveLength(1);
    useClipboardStore.getState().cut([{ profileId: "b" }]);
    useProfileStore.getState().setActiveProfileId("a");
    expect(useClipboardStore.getState().items).toEqual([]);
  });

  it("favourites match by key, bucket and profile but not region", () => {
    const h = useHistoryStore.getState();
    const item = { key: "", name: "b", bucket: "b", region: "r1", profileId: "p", isFolder: true };
    h.addFavorite(item);
    h.addFavorite(item);
    expect(useHistoryStore.getState().favorites).toHaveLength(1);
    expect(useHistoryStore.getState().isFavorite("", "b", "q")).toBe(false);
    useHistoryStore.getState().removeFavorite("", "b");
    expect(useHistoryStore.getState().favorites).toEqual([]);
  });

  it("notesFor and downloadPercent", () => {
    expect(stores.notesFor('{"vi":" ","en":"  word  "}', "vi")).toBe("word");
    expect(stores.notesFor("{not json ", "vi")).toBe("{not json");
    expect(stores.notesFor("   ", "en")).toBeNull();
    expect(stores.downloadPercent({ state: "downloading", downloaded: 150, total: 100 })).toBe(100);
    expect(stores.downloadPercent({ state: "downloading", downloaded: 1, total: 0 })).toBeNull();
  });
});

describe("command layer", () => {
  const sent: [string, Record<string, unknown>][] = [];
  beforeEach(() => {
    sent.length = 0;
    api.channel.available = () => true;
    api.channel.invoke = async (command, args) => {
      sent.push([command, args]);
      if (command === "fails") throw "back-end text";
      return "ok";
    };
    useMonitorStore.getState().clearLogs();
    useProfileStore.setState({ activeProfileId: null });
  });

  it("sends expectedProfileId null without an active profile, and the caller's value wins", async () => {
    await api.invokeCommand("list_profiles");
    useProfileStore.setState({ activeProfileId: "b" });
    await api.invokeCommand("x", { expectedProfileId: undefined });
    expect(sent).toEqual([["list_profiles", { expectedProfileId: null }], ["x", {}]]);
  });

  it("refuses a stale profile without sending, counting and logging the failure", async () => {
    useProfileStore.setState({ activeProfileId: "b" });
    await expect(api.invokeCommand("delete_objects", { expectedProfileId: "a" })).rejects.toThrow(api.PROFILE_CHANGED_TEXT);
    await expect(api.invokeCommand("fails")).rejects.toBe("back-end text");
    expect(sent.map((s) => s[0])).toEqual(["fails"]);
    const m = useMonitorStore.getState();
    expect(m.metrics).toMatchObject({ totalRequests: 2, failedRequests: 2 });
    expect(m.logs[0]).toMatchObject({ type: "error", message: "fails", details: "back-end text" });
  });

  it("fails outside the desktop shell and logs it", async () => {
    api.channel.available = () => false;
    await expect(api.invokeCommand("list_profiles")).rejects.toThrow(/desktop application/);
    expect(useMonitorStore.getState().metrics.failedRequests).toBe(1);
  });

  it.each([
    ["copyObject with no profile", () => api.operationsApi.copyObject("b", "r", "k", "b", "r", "k2", ""), api.COPY_PROFILE_CHANGED_TEXT],
    ["copyBetweenProfiles to another profile", () => api.operationsApi.copyBetweenProfiles([], "b", "r", "", "other"), api.DESTINATION_CHANGED_TEXT],
    ["versionsApi.list for another profile", () => api.versionsApi.list("b", "r", "k", null, "other"), api.HISTORY_PROFILE_CHANGED_TEXT],
  ])("%s fails before the wrapper", async (_, call, text) => {
    useProfileStore.setState({ activeProfileId: "p" });
    const seen: string[] = [];
    const off = api.subscribeCacheInvalidation((k) => seen.push(k));
    await expect(call()).rejects.toThrow(text);
    off();
    expect(sent).toEqual([]);
    expect(seen).toEqual([]);
    expect(useMonitorStore.getState().metrics.totalRequests).toBe(0);
  });

  it.each([
    ["deleteObjects", () => api.operationsApi.deleteObjects("b", "r", ["k"]), "objects", true],
    ["putObjectContent", () => api.objectApi.putObjectContent("b", "r", "k", "c", null), "objects", true],
    ["deleteObject", () => api.operationsApi.deleteObject("b", "r", "k"), "objects", false],
    ["createBucket", () => api.bucketApi.createBucket("b", "r"), "buckets", false],
  ] as const)("%s invalidates %s (also on failure: %s)", async (_, call, kind, always) => {
    useProfileStore.setState({ activeProfileId: "p" });
    for (const failing of [false, true]) {
      api.channel.invoke = async () => {
        if (failing) throw "no";
        return null;
      };
      const seen: string[] = [];
      const off = api.subscribeCacheInvalidation((k) => seen.push(k));
      await call().catch(() => undefined);
      off();
      expect(seen).toEqual(failing && !always ? [] : [kind]);
    }
  });

  it("listObjects sends empty values as null", async () => {
    await api.objectApi.listObjects("b", "r");
    expect(sent[0]![1]).toEqual({ bucketName: "b", bucketRegion: "r", prefix: null, delimiter: "/", continuationToken: null, bypassCache: false, sortField: null, sortDirection: null });
  });
});

describe("language", () => {
  it.each([
    ["vi", "Cancel", undefined, "Huỷ"],
    ["en", "Cancel", undefined, "Cancel"],
    ["vi", "not a key", undefined, "not a key"],
    ["vi", "{count} result(s)", { count: 3 }, "3 kết quả"],
    ["vi", "{count} result(s)", { count: null }, "{count} kết quả"],
    ["vi", "{count} result(s)", undefined, "{count} kết quả"],
    ["en", "{a-b} {a}", { "a-b": 1, a: 2 }, "{a-b} 2"],
  ] as const)("translate(%s, %s)", (lang, key, values, expected) => {
    expect(i18n.translate(lang, key, values as never)).toBe(expected);
  });

  it.each([
    [["vi-VN", "en"], "vi"],
    [["en-US", "vi"], "en"],
    [["VI"], "vi"],
    [["vie"], "en"],
    [[], "en"],
  ])("detects %j as %s", (languages, expected) => {
    expect(i18n.detectSystemLanguage({ languages })).toBe(expected);
  });

  it("localeTag", () => {
    expect([i18n.localeTag("vi"), i18n.localeTag("en"), i18n.localeTag("fr")]).toEqual(["vi-VN", "en-US", "en-US"]);
  });
});

describe("transfer store and display", () => {
  const job = (id: string, created: number, status: import("./transfers").TransferStatus = "Completed", extra = {}) =>
    ({ id, transfer_type: "Upload", bucket: "b", key: `f/${id}`, total_bytes: 100, processed_bytes: 10, status, created_at: created, ...extra }) as import("./transfers").TransferJob;

  it("applies progress, zeroes the speed when not running, and ignores unchanged progress", () => {
    tr.useTransferStore.getState().upsertJob(job("a", 1, "InProgress"));
    tr.useTransferStore.getState().updateJob({ job_id: "a", processed_bytes: 50, total_bytes: 100, status: "Paused", bytes_per_second: 999 });
    const after = tr.useTransferStore.getState().jobsMap.get("a")!;
    expect(after).toMatchObject({ processed_bytes: 50, bytes_per_second: 0, status: "Paused" });
    tr.useTransferStore.getState().updateJob({ job_id: "a", processed_bytes: 50, total_bytes: 100, status: "Paused", bytes_per_second: 0 });
    expect(tr.useTransferStore.getState().jobsMap.get("a")).toBe(after);
  });

  it("a reload keeps event changes and leaves out jobs removed meanwhile; an older answer is dropped", async () => {
    tr.useTransferStore.setState({ jobs: [], jobsMap: new Map([["x", job("x", 1)], ["y", job("y", 2)]]) });
    let answer: (v: unknown) => void = () => undefined;
    api.channel.available = () => true;
    api.channel.invoke = () => new Promise((r) => (answer = r));
    const reload = tr.useTransferStore.getState().refreshJobs();
    tr.useTransferStore.getState().upsertJob(job("y", 2, "InProgress"));
    const m = new Map(tr.useTransferStore.getState().jobsMap);
    m.delete("x");
    tr.useTransferStore.setState({ jobsMap: m });
    answer([job("x", 1), job("y", 2), job("z", 3)]);
    await reload;
    expect(tr.useTransferStore.getState().jobs.map((j) => [j.id, j.status])).toEqual([["z", "Completed"], ["y", "InProgress"]]);
  });

  it("unknown job ids cause one delayed reload", async () => {
    vi.useFakeTimers();
    let calls = 0;
    api.channel.invoke = async () => (calls++, []);
    for (let i = 0; i < 3; i++) tr.useTransferStore.getState().updateJob({ job_id: "nope", processed_bytes: i, total_bytes: 1, status: "InProgress" });
    await vi.advanceTimersByTimeAsync(600);
    vi.useRealTimers();
    expect(calls).toBe(1);
  });

  it("a fold or hide holds while the work runs; a job added after it ended shows the panel again", () => {
    const store = tr.useTransferStore;
    const panel = () => [store.getState().isPanelOpen, store.getState().isPanelHidden];
    store.setState({ jobs: [], jobsMap: new Map(), isPanelOpen: false, isPanelHidden: false });
    store.getState().upsertJob(job("p1", 1, "InProgress"));
    expect(panel()).toEqual([true, false]);
    store.getState().togglePanel();
    store.getState().upsertJob(job("p2", 2, "Pending"));
    expect(panel()).toEqual([false, false]);
    store.getState().hidePanel();
    store.getState().upsertJob(job("p3", 3, "Pending"));
    expect(panel()).toEqual([false, true]);
    // Everything finished; the next job is new work.
    for (const id of ["p1", "p2", "p3"]) store.getState().updateJob({ job_id: id, processed_bytes: 100, total_bytes: 100, status: "Completed" });
    store.getState().upsertJob(job("p4", 4, "Pending"));
    expect(panel()).toEqual([true, false]);
    // A page that asks for the panel gets it, and a later fold holds again.
    store.getState().hidePanel();
    store.getState().showPanel();
    store.getState().togglePanel();
    store.getState().upsertJob(job("p5", 5, "Pending"));
    expect(panel()).toEqual([false, false]);
  });

  it("panel rows: active first, at most eight", () => {
    const jobs = Array.from({ length: 10 }, (_, i) => job(`j${i}`, 10 - i, i >= 7 ? "InProgress" : "Completed"));
    expect(tr.panelRows(jobs).map((j) => j.id)).toEqual(["j7", "j8", "j9", "j0", "j1", "j2", "j3", "j4"]);
  });

  it.each([
    [1_048_576, "1.0 MB/s"], [1023, "1023 B/s"], [1536, "1.5 KB/s"], [-5, "0 B/s"], [Number.NaN, "0 B/s"],
  ])("formatTransferSpeed(%d)", (v, text) => expect(tr.formatTransferSpeed(v)).toBe(text));

  it("group roots do not add to the total speed", () => {
    const jobs = [job("a", 1, "InProgress", { bytes_per_second: 10 }), job("b", 1, "InProgress", { bytes_per_second: 5, is_group_root: true })];
    expect(tr.totalTransferSpeed(jobs)).toBe(10);
  });

  it.each([
    [{ credential_type: { type: "CustomEndpoint", endpoint_url: "minio.local:9000/base/" }, path_style: false }, "https://b.minio.local:9000/base/a%20b/c"],
    [{ credential_type: { type: "CustomEndpoint", endpoint_url: "" }, path_style: true }, "https://s3.quelt.vn/b/a%20b/c"],
    [{ credential_type: { type: "Manual" }, region: "eu-west-1" }, "https://b.s3.eu-west-1.amazonaws.com/a%20b/c"],
  ])("endpointLink %#", (profile, link) => {
    expect(tr.endpointLink(profile as never, "b", "a b/c")).toBe(link);
  });
});
