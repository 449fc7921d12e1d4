// The page's side of the shell's command channel: commands go as `POST /ipc/<command>` with a
// JSON argument object; events come and go as {"event", "payload"} messages over one WebSocket
// to /ipc/events, which reconnects by itself.
//
// The channel knows its page by the token in the address the page was opened with
// ("/?token=..."): the page takes it from there, keeps it for its tab in sessionStorage (a reload
// finds it again), removes it from the address bar, and sends it as "Authorization: Bearer" on
// every command and in the query of the event socket (a browser's WebSocket cannot set headers).
// No cookie is involved: a browser would hand a cookie of 127.0.0.1 to every other port as well.

/** What the shell's global object tells the page; present only inside the desktop shell. */
export interface QueltShell {
  readonly name: string;
  readonly version: string;
  readonly identifier: string;
  /** Path prefix of commands ("/ipc/"). */
  readonly ipc: string;
  /** Path of the event socket ("/ipc/events"). */
  readonly events: string;
}

declare global {
  interface Window {
    __QUELT__?: QueltShell;
  }
}

/** Removes an event handler; calling it again does nothing. */
export type UnlistenFn = () => void;
/** Receives an event's payload. */
export type EventHandler<T = unknown> = (payload: T) => void;

/** The shell's global object, or undefined outside the desktop shell. */
export function shellInfo(): QueltShell | undefined {
  return typeof window === "undefined" ? undefined : window.__QUELT__;
}

/** True when the page runs inside the desktop shell (the shell's global object is present). */
export function isDesktopApp(): boolean {
  return shellInfo() !== undefined;
}

/** Delay before the first reconnection of the event socket; doubled per failure up to the cap. */
export const RECONNECT_FIRST_DELAY_MS = 250;
export const RECONNECT_MAX_DELAY_MS = 5_000;
/** Emitted events waiting for the socket beyond this many are refused. */
export const MAX_QUEUED_EMITS = 256;

const DEFAULT_COMMAND_PREFIX = "/ipc/";
const DEFAULT_EVENTS_PATH = "/ipc/events";
const SOCKET_OPEN = 1;

/** The query parameter of the launch address (and of the event socket) that carries the token. */
export const TOKEN_QUERY_PARAMETER = "token";
/** The sessionStorage key under which a tab keeps its token. */
export const TOKEN_STORAGE_KEY = "quelt-data.channel-token";

/** The part of sessionStorage the token needs. */
export interface TokenStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** What taking the token needs from the page; tests give their own. */
export interface TokenEnvironment {
  /** The page's address as it is now. */
  location: { pathname: string; search: string; hash: string };
  history: { readonly state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  /** The tab's session storage; null where the browser refuses it. */
  storage: TokenStorage | null;
}

function decodedOrRaw(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/**
 * The page's channel token: the first `token` parameter of its address (then kept in the tab's
 * storage, and every `token` parameter removed from the address bar and its history entry), else
 * the one the tab kept from an earlier load; null when there is neither.
 */
export function takeChannelToken(env: TokenEnvironment): string | null {
  const search = env.location.search.startsWith("?") ? env.location.search.slice(1) : env.location.search;
  let fromAddress: string | null = null;
  let found = false;
  const rest: string[] = [];
  for (const part of search === "" ? [] : search.split("&")) {
    const eq = part.indexOf("=");
    const key = eq < 0 ? part : part.slice(0, eq);
    if (key !== TOKEN_QUERY_PARAMETER) {
      if (part !== "") rest.push(part);
      continue;
    }
    found = true;
    if (fromAddress === null && eq >= 0) fromAddress = decodedOrRaw(part.slice(eq + 1));
  }
  if (found) {
    const address = `${env.location.pathname}${rest.length > 0 ? `?${rest.join("&")}` : ""}${env.location.hash}`;
    try {
      env.history.replaceState(env.history.state, "", address);
    } catch (e) {
      console.warn("Could not remove the token from the address bar:", e);
    }
  }
  if (fromAddress) {
    try {
      env.storage?.setItem(TOKEN_STORAGE_KEY, fromAddress);
    } catch (e) {
      // The token still serves this load; a reload would not find it.
      console.warn("Could not keep the channel token for this tab:", e);
    }
    return fromAddress;
  }
  try {
    return env.storage?.getItem(TOKEN_STORAGE_KEY) || null;
  } catch {
    return null;
  }
}

/** The part of a WebSocket that the channel uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

/** What the channel needs from the page's environment; tests give their own. */
export interface IpcEnvironment {
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  createSocket: (url: string) => SocketLike;
  /** Origin parts of the page ("http:", "127.0.0.1:4567"). */
  location: { protocol: string; host: string };
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  /** Where the shell says its channel is; the default paths when absent. */
  shell?: QueltShell;
  /** The channel token the page holds (`takeChannelToken`); without one every command is refused. */
  token?: string | null;
}

/** One connection to the command channel. */
export interface Ipc {
  /** Runs a command; resolves with its JSON result, rejects with the back end's message text. */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Calls `handler` with the payload of every `event` until the returned function is called. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /** Sends an event to the back end (and whatever else listens there). */
  emit(event: string, payload?: unknown): Promise<void>;
  /** Closes the event socket for good and refuses queued emits. */
  close(): void;
}

interface QueuedEmit {
  text: string;
  resolve: () => void;
  reject: (e: Error) => void;
}

/** The message text of a failed answer: the JSON string the channel sends, else the raw text. */
function failureText(status: number, body: string): string {
  if (body.trim() === "") return `Request failed with status ${status}`;
  try {
    const parsed: unknown = JSON.parse(body);
    return typeof parsed === "string" ? parsed : JSON.stringify(parsed);
  } catch {
    return body;
  }
}

export function createIpc(env: IpcEnvironment): Ipc {
  const commandPrefix = env.shell?.ipc ?? DEFAULT_COMMAND_PREFIX;
  const eventsPath = env.shell?.events ?? DEFAULT_EVENTS_PATH;
  const handlers = new Map<string, Set<EventHandler<unknown>>>();
  let queue: QueuedEmit[] = [];
  let socket: SocketLike | null = null;
  let reconnectTimer: unknown = null;
  let failures = 0;
  let closed = false;

  const token = env.token ?? null;
  const socketQuery = token ? `?${TOKEN_QUERY_PARAMETER}=${encodeURIComponent(token)}` : "";
  const socketUrl = () =>
    `${env.location.protocol === "https:" ? "wss:" : "ws:"}//${env.location.host}${eventsPath}${socketQuery}`;
  const commandHeaders: Record<string, string> = { "Content-Type": "application/json" };
  if (token) commandHeaders.Authorization = `Bearer ${token}`;

  const flush = () => {
    if (!socket || socket.readyState !== SOCKET_OPEN) return;
    const pending = queue;
    queue = [];
    for (const item of pending) {
      try {
        socket.send(item.text);
        item.resolve();
      } catch (e) {
        item.reject(e instanceof Error ? e : new Error(String(e)));
      }
    }
  };

  const dispatch = (data: unknown) => {
    if (typeof data !== "string") return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      console.warn("Ignoring an event message that is not JSON");
      return;
    }
    if (typeof message !== "object" || message === null || typeof (message as { event?: unknown }).event !== "string") {
      console.warn("Ignoring an event message without an event name");
      return;
    }
    const { event, payload } = message as { event: string; payload?: unknown };
    // A copy, so that a handler that unlistens does not disturb this round.
    for (const handler of [...(handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`A handler of the event ${event} failed:`, e);
      }
    }
  };

  const scheduleReconnect = () => {
    if (closed || reconnectTimer !== null) return;
    const delay = Math.min(RECONNECT_FIRST_DELAY_MS * 2 ** failures, RECONNECT_MAX_DELAY_MS);
    failures += 1;
    reconnectTimer = env.setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, delay);
  };

  const connect = () => {
    if (closed || socket) return;
    let s: SocketLike;
    try {
      s = env.createSocket(socketUrl());
    } catch (e) {
      console.warn("Could not open the event socket:", e);
      scheduleReconnect();
      return;
    }
    socket = s;
    s.onopen = () => {
      failures = 0;
      flush();
    };
    s.onmessage = (ev) => dispatch(ev.data);
    s.onerror = () => {
      // The close that follows decides about reconnecting.
    };
    s.onclose = () => {
      if (socket === s) socket = null;
      scheduleReconnect();
    };
  };

  return {
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      let response: Response;
      try {
        response = await env.fetch(`${commandPrefix}${encodeURIComponent(command)}`, {
          method: "POST",
          // The token goes as the header; no cookie authorises anything.
          credentials: "omit",
          headers: commandHeaders,
          body: JSON.stringify(args),
        });
      } catch (e) {
        throw new Error(`Cannot reach the back end: ${e instanceof Error ? e.message : String(e)}`);
      }
      const body = await response.text();
      if (!response.ok) throw failureText(response.status, body);
      if (body.trim() === "") return null as T;
      try {
        return JSON.parse(body) as T;
      } catch {
        throw new Error(`The answer to ${command} is not JSON`);
      }
    },

    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const entry = handler as EventHandler<unknown>;
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(entry);
      connect();
      return () => {
        const current = handlers.get(event);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) handlers.delete(event);
      };
    },

    emit(event: string, payload?: unknown): Promise<void> {
      if (closed) return Promise.reject(new Error("The event channel is closed"));
      if (queue.length >= MAX_QUEUED_EMITS) {
        return Promise.reject(new Error("Too many events are waiting for the back end"));
      }
      const text = JSON.stringify({ event, payload: payload === undefined ? null : payload });
      const sent = new Promise<void>((resolve, reject) => queue.push({ text, resolve, reject }));
      connect();
      flush();
      return sent;
    },

    close() {
      closed = true;
      if (reconnectTimer !== null) env.clearTimeout(reconnectTimer);
      reconnectTimer = null;
      const s = socket;
      socket = null;
      s?.close();
      const pending = queue;
      queue = [];
      for (const item of pending) item.reject(new Error("The event channel is closed"));
    },
  };
}

let pageIpc: Ipc | null = null;
let pageToken: string | null | undefined;

// The tab's session storage, or null where the browser refuses even to hand it out.
function sessionStorageOrNull(): TokenStorage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/**
 * Takes the page's token out of its address (once per load; later calls answer the same). The
 * page calls it before anything else, so the token leaves the address bar at once.
 */
export function adoptPageToken(): string | null {
  if (pageToken === undefined) {
    const storage = sessionStorageOrNull();
    pageToken = takeChannelToken({ location: window.location, history: window.history, storage });
  }
  return pageToken;
}

/** The page's one connection, made on first use. */
function page(): Ipc {
  pageIpc ??= createIpc({
    fetch: (input, init) => fetch(input, init),
    // The browser socket has these members; its handler types are only narrower.
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    location: window.location,
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    shell: shellInfo(),
    token: adoptPageToken(),
  });
  return pageIpc;
}

/** Runs a back-end command; resolves with its result, rejects with its message text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return page().invoke<T>(command, args);
}

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return page().listen<T>(event, handler);
}

/** Sends an event over the channel; resolves once it is on the wire. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return page().emit(event, payload);
}
