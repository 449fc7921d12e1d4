import { afterEach, describe, expect, it, vi } from "vitest";

import {
  MAX_QUEUED_EMITS,
  RECONNECT_FIRST_DELAY_MS,
  RECONNECT_MAX_DELAY_MS,
  TOKEN_STORAGE_KEY,
  createIpc,
  isDesktopApp,
  takeChannelToken,
  type IpcEnvironment,
  type SocketLike,
  type TokenStorage,
} from "./ipc";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  closedByPage = false;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error("not open");
    this.sent.push(data);
  }
  close() {
    this.closedByPage = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
}

/** A page environment whose sockets, timers and answers the test controls. */
function environment(answer?: (url: string, init: RequestInit) => Promise<Response>) {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number; handle: number }[] = [];
  let nextHandle = 1;
  const fetch = vi.fn(answer ?? (async () => new Response("null")));
  const env: IpcEnvironment = {
    fetch,
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    location: { protocol: "http:", host: "127.0.0.1:4567" },
    setTimeout: (fn, ms) => {
      const handle = nextHandle++;
      timers.push({ fn, ms, handle });
      return handle;
    },
    clearTimeout: (handle) => {
      const i = timers.findIndex((t) => t.handle === handle);
      if (i >= 0) timers.splice(i, 1);
    },
  };
  const runTimer = () => {
    const t = timers.shift();
    if (!t) throw new Error("no timer is pending");
    t.fn();
    return t.ms;
  };
  return { env, fetch, sockets, timers, runTimer };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("invoke", () => {
  it("posts the argument object as JSON to the command's path and resolves with the result", async () => {
    const { env, fetch } = environment(async () => new Response('{"log_file_path":"/x/Quelt Secure Data.log"}'));
    const ipc = createIpc({ ...env, token: "t0k" });

    const result = await ipc.invoke("get_log_file_info", { a: 1, skipped: undefined, kept: null });

    expect(result).toEqual({ log_file_path: "/x/Quelt Secure Data.log" });
    const [url, init] = fetch.mock.calls[0]!;
    expect(url).toBe("/ipc/get_log_file_info");
    expect(init.method).toBe("POST");
    expect(init.credentials).toBe("omit");
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/json");
    expect(new Headers(init.headers).get("Authorization")).toBe("Bearer t0k");
    expect(JSON.parse(init.body as string)).toEqual({ a: 1, kept: null });
    expect(init.body).not.toContain("skipped");
  });

  it("sends an empty object without arguments, escapes the name and takes an empty answer as null", async () => {
    const { env, fetch } = environment(async () => new Response(""));
    const ipc = createIpc({ ...env, shell: { name: "", version: "", identifier: "", ipc: "/chan/", events: "/ev" } });

    await expect(ipc.invoke("odd/name")).resolves.toBeNull();
    expect(fetch.mock.calls[0]![0]).toBe("/chan/odd%2Fname");
    expect(fetch.mock.calls[0]![1].body).toBe("{}");
  });

  it.each([
    ["the JSON string message", 400, '"Invalid args `id` for command `get_profile`"', "Invalid args `id` for command `get_profile`"],
    ["an unknown command's message", 404, '"Command nope not found"', "Command nope not found"],
    ["a plain-text refusal as it stands", 403, "Forbidden", "Forbidden"],
    ["a JSON value that is not a string as JSON text", 400, '{"code":7}', '{"code":7}'],
    ["the status when the body is empty", 500, "", "Request failed with status 500"],
  ])("rejects a failed answer with %s", async (_case, status, body, message) => {
    const { env } = environment(async () => new Response(body, { status }));
    await expect(createIpc(env).invoke("x")).rejects.toBe(message);
  });

  it("rejects with an error object when the back end cannot be reached", async () => {
    const { env } = environment(async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(createIpc(env).invoke("x")).rejects.toThrow("Cannot reach the back end: Failed to fetch");
  });
});

describe("events", () => {
  it("opens one socket on the page's origin and hands each payload to the handlers of its event", async () => {
    const { env, sockets } = environment();
    const ipc = createIpc({ ...env, location: { protocol: "https:", host: "example.test:9" } });
    const guide: unknown[] = [];
    const other: unknown[] = [];
    await ipc.listen("open-guide", (p) => guide.push(p));
    await ipc.listen("transfer-update", (p) => other.push(p));

    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.url).toBe("wss://example.test:9/ipc/events");
    sockets[0]!.open();
    sockets[0]!.receive({ event: "open-guide", payload: null });
    sockets[0]!.receive({ event: "transfer-update", payload: { id: "j1", bytes: 5 } });
    sockets[0]!.receive({ event: "nobody-listens", payload: 1 });

    expect(guide).toEqual([null]);
    expect(other).toEqual([{ id: "j1", bytes: 5 }]);
  });

  it("stops calling a handler once unlistened, and keeps the others", async () => {
    const { env, sockets } = environment();
    const ipc = createIpc(env);
    const a: unknown[] = [];
    const b: unknown[] = [];
    const unlistenA = await ipc.listen("e", (p) => a.push(p));
    await ipc.listen("e", (p) => b.push(p));
    sockets[0]!.open();

    sockets[0]!.receive({ event: "e", payload: 1 });
    unlistenA();
    unlistenA();
    sockets[0]!.receive({ event: "e", payload: 2 });

    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it("ignores malformed messages and survives a failing handler", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { env, sockets } = environment();
    const ipc = createIpc(env);
    const seen: unknown[] = [];
    await ipc.listen("e", () => {
      throw new Error("bad handler");
    });
    await ipc.listen("e", (p) => seen.push(p));
    sockets[0]!.open();

    sockets[0]!.receive("not json");
    sockets[0]!.receive({ payload: "no name" });
    sockets[0]!.receive({ event: "e", payload: "ok" });

    expect(seen).toEqual(["ok"]);
  });

  it("queues emitted events until the socket opens and sends them in order", async () => {
    const { env, sockets } = environment();
    const ipc = createIpc(env);
    let sent = false;
    const first = ipc.emit("open-guide").then(() => (sent = true));
    const second = ipc.emit("ping", { n: 2 });

    await Promise.resolve();
    expect(sent).toBe(false);
    sockets[0]!.open();
    await Promise.all([first, second]);

    expect(sockets[0]!.sent.map((t) => JSON.parse(t))).toEqual([
      { event: "open-guide", payload: null },
      { event: "ping", payload: { n: 2 } },
    ]);
  });

  it("refuses an emit beyond the queue limit", async () => {
    const { env } = environment();
    const ipc = createIpc(env);
    for (let i = 0; i < MAX_QUEUED_EMITS; i++) void ipc.emit("e", i);
    await expect(ipc.emit("e", "one too many")).rejects.toThrow("Too many events");
  });

  it("reconnects with a growing, capped delay, keeping its listeners, and starts over after a success", async () => {
    const { env, sockets, timers, runTimer } = environment();
    const ipc = createIpc(env);
    const seen: unknown[] = [];
    await ipc.listen("e", (p) => seen.push(p));

    const delays: number[] = [];
    for (let i = 0; i < 7; i++) {
      sockets.at(-1)!.drop();
      delays.push(runTimer());
    }
    expect(delays).toEqual([250, 500, 1000, 2000, 4000, RECONNECT_MAX_DELAY_MS, RECONNECT_MAX_DELAY_MS]);

    sockets.at(-1)!.open();
    sockets.at(-1)!.receive({ event: "e", payload: "after reconnect" });
    expect(seen).toEqual(["after reconnect"]);

    sockets.at(-1)!.drop();
    expect(timers[0]!.ms).toBe(RECONNECT_FIRST_DELAY_MS);
  });

  it("sends what was emitted while the connection was down once it is back", async () => {
    const { env, sockets, runTimer } = environment();
    const ipc = createIpc(env);
    await ipc.listen("e", () => {});
    sockets[0]!.open();
    sockets[0]!.drop();

    const sent = ipc.emit("later", 3);
    runTimer();
    sockets[1]!.open();
    await sent;

    expect(sockets[1]!.sent).toEqual(['{"event":"later","payload":3}']);
  });

  it("close ends the socket, stops reconnecting and refuses what was queued", async () => {
    const { env, sockets, timers } = environment();
    const ipc = createIpc(env);
    const queued = ipc.emit("e");
    ipc.close();

    await expect(queued).rejects.toThrow("closed");
    expect(sockets[0]!.closedByPage).toBe(true);
    sockets[0]!.drop();
    expect(timers).toHaveLength(0);
    await expect(ipc.emit("e")).rejects.toThrow("closed");
  });
});

/** A session storage in memory; `refuse` makes every write fail as a full or disabled one does. */
class MemoryStorage implements TokenStorage {
  items = new Map<string, string>();
  constructor(readonly refuse = false) {}
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.refuse) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    this.items.set(key, value);
  }
}

/** A page at `address` with a history that records where the address bar was changed to. */
function pageAt(address: string, storage: TokenStorage | null) {
  const url = new URL(address, "http://127.0.0.1:4567");
  const replaced: string[] = [];
  const history = {
    state: { kept: true } as unknown,
    replaceState(data: unknown, _unused: string, to?: string) {
      expect(data).toEqual({ kept: true });
      replaced.push(to ?? "");
    },
  };
  const location = { pathname: url.pathname, search: url.search, hash: url.hash };
  return { env: { location, history, storage }, replaced };
}

describe("the channel token", () => {
  it.each([
    ["from the launch address", "/?token=abc", null, "abc", ["/"]],
    ["keeping the rest of the address", "/bucket?a=1&token=abc&b=2#top", null, "abc", ["/bucket?a=1&b=2#top"]],
    ["percent-decoded, the first of several", "/?token=a%62c&token=zzz", null, "abc", ["/"]],
    ["from the address before the stored one", "/?token=new", "old", "new", ["/"]],
    ["stored by an earlier load of the tab", "/bucket?a=1", "old", "old", []],
    ["stored, where the address's is empty", "/?token=", "old", "old", ["/"]],
    ["none without either", "/", null, null, []],
    ["none from a look-alike parameter", "/?tokens=abc", null, null, []],
  ])("is taken %s", (_case, address, stored, token, replaced) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.items.set(TOKEN_STORAGE_KEY, stored);
    const page = pageAt(address, storage);

    expect(takeChannelToken(page.env)).toBe(token);
    expect(page.replaced).toEqual(replaced);
    expect(storage.getItem(TOKEN_STORAGE_KEY)).toBe(token);
  });

  it("still serves the load when the tab cannot keep it", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    for (const storage of [null, new MemoryStorage(true)]) {
      const page = pageAt("/?token=abc", storage);
      expect(takeChannelToken(page.env)).toBe("abc");
      expect(page.replaced).toEqual(["/"]);
    }
  });

  it("goes as the bearer header on commands and in the query of the event socket", async () => {
    const { env, fetch, sockets } = environment();
    const ipc = createIpc({ ...env, token: "a b/c" });
    await ipc.invoke("x");
    await ipc.listen("e", () => {});

    expect(new Headers(fetch.mock.calls[0]![1].headers).get("Authorization")).toBe("Bearer a b/c");
    expect(sockets[0]!.url).toBe("ws://127.0.0.1:4567/ipc/events?token=a%20b%2Fc");
  });

  it("without one, commands fail with the channel's refusal and the socket goes without a query", async () => {
    const { env, fetch, sockets } = environment(
      async () => new Response("Forbidden: missing or wrong token", { status: 403 }),
    );
    const ipc = createIpc({ ...env, token: null });
    await expect(ipc.invoke("get_log_file_info")).rejects.toBe("Forbidden: missing or wrong token");
    await ipc.listen("e", () => {});

    expect(new Headers(fetch.mock.calls[0]![1].headers).has("Authorization")).toBe(false);
    expect(sockets[0]!.url).toBe("ws://127.0.0.1:4567/ipc/events");
  });

  // The module's own page connection, as the bundled page uses it: a load from the launch
  // address, then a reload of the same tab.
  it("is taken by the page on first use and found again after a reload", async () => {
    const storage = new MemoryStorage();
    for (const [address, replaced] of [
      ["/?token=t1", ["/"]],
      ["/", []],
    ] as const) {
      const page = pageAt(address, storage);
      const fetch = vi.fn(async (_input: string, _init: RequestInit) => new Response("null"));
      vi.stubGlobal("fetch", fetch);
      vi.stubGlobal("window", {
        location: { ...page.env.location, protocol: "http:", host: "127.0.0.1:4567" },
        history: page.env.history,
        sessionStorage: storage,
        setTimeout,
        clearTimeout,
      });
      vi.resetModules();
      const ipc = await import("./ipc");

      expect(ipc.adoptPageToken()).toBe("t1");
      expect(page.replaced).toEqual(replaced);
      await ipc.invoke("get_log_file_info");
      expect(new Headers(fetch.mock.calls[0]![1].headers).get("Authorization")).toBe("Bearer t1");
    }
  });
});

describe("isDesktopApp", () => {
  it("is true exactly when the shell's global object is present", () => {
    expect(isDesktopApp()).toBe(false);
    vi.stubGlobal("window", {});
    expect(isDesktopApp()).toBe(false);
    vi.stubGlobal("window", { __QUELT__: { name: "Quelt Secure Data", version: "0.1.2" } });
    expect(isDesktopApp()).toBe(true);
  });
});
