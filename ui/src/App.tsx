import { useEffect, useState } from "react";
import Alert from "@mui/material/Alert";
import AppBar from "@mui/material/AppBar";
import Box from "@mui/material/Box";
import Card from "@mui/material/Card";
import CardContent from "@mui/material/CardContent";
import Container from "@mui/material/Container";
import Stack from "@mui/material/Stack";
import Toolbar from "@mui/material/Toolbar";
import Typography from "@mui/material/Typography";

import { invoke, isDesktopApp, listen, shellInfo, type UnlistenFn } from "./lib/ipc";

/** The answer of `get_log_file_info`. */
interface LogFileInfo {
  log_file_path: string;
  log_dir_path: string;
  panic_log_path: string;
  panic_log_exists: boolean;
}

/** The event this page shows when it arrives (sent by the Help menu). */
export const OPEN_GUIDE_EVENT = "open-guide";

type LogState = { kind: "loading" } | { kind: "loaded"; info: LogFileInfo } | { kind: "failed"; message: string };

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : JSON.stringify(e);
}

function useLogFileInfo(): LogState {
  const [state, setState] = useState<LogState>({ kind: "loading" });
  useEffect(() => {
    if (!isDesktopApp()) {
      setState({ kind: "failed", message: "This page is not running in the desktop application." });
      return;
    }
    let cancelled = false;
    invoke<LogFileInfo>("get_log_file_info").then(
      (info) => !cancelled && setState({ kind: "loaded", info }),
      (e: unknown) => !cancelled && setState({ kind: "failed", message: errorText(e) }),
    );
    return () => {
      cancelled = true;
    };
  }, []);
  return state;
}

/** The payload of the last `event`, once one arrived (subscribed only inside the desktop shell). */
function useLastEvent(event: string): { payload: unknown } | null {
  const [last, setLast] = useState<{ payload: unknown } | null>(null);
  useEffect(() => {
    if (!isDesktopApp()) return;
    // The unsubscribe function arrives later; a component gone by then unsubscribes at once.
    let cancelled = false;
    let unlisten: UnlistenFn | null = null;
    listen(event, (payload) => {
      if (!cancelled) setLast({ payload });
    }).then(
      (fn) => (cancelled ? fn() : (unlisten = fn)),
      (e: unknown) => console.error(`Could not listen for ${event}:`, e),
    );
    return () => {
      cancelled = true;
      unlisten?.();
    };
  }, [event]);
  return last;
}

function Field({ label, value, testId }: { label: string; value: string; testId: string }) {
  return (
    <Box>
      <Typography variant="caption" color="text.secondary">
        {label}
      </Typography>
      <Typography variant="body2" sx={{ fontFamily: "monospace", wordBreak: "break-all" }} data-testid={testId}>
        {value}
      </Typography>
    </Box>
  );
}

export function App() {
  const log = useLogFileInfo();
  const guide = useLastEvent(OPEN_GUIDE_EVENT);
  const version = shellInfo()?.version;

  return (
    <Box sx={{ minHeight: "100vh", bgcolor: "background.default" }}>
      <AppBar position="static" elevation={0}>
        <Toolbar variant="dense">
          <Typography variant="h6" component="h1" sx={{ flexGrow: 1 }}>
            Quelt Secure Data
          </Typography>
          <Typography variant="body2">{version ? `v${version}` : "web"}</Typography>
        </Toolbar>
      </AppBar>
      <Container maxWidth="md" sx={{ py: 3 }}>
        <Stack spacing={2}>
          <Card variant="outlined">
            <CardContent>
              <Typography variant="subtitle1" component="h2" gutterBottom>
                Log files
              </Typography>
              {log.kind === "loading" && <Typography variant="body2">Loading…</Typography>}
              {log.kind === "failed" && (
                <Alert severity="warning" data-testid="log-error">
                  {log.message}
                </Alert>
              )}
              {log.kind === "loaded" && (
                <Stack spacing={1}>
                  <Field label="Log file" value={log.info.log_file_path} testId="log-file-path" />
                  <Field label="Log folder" value={log.info.log_dir_path} testId="log-dir-path" />
                  <Field
                    label={log.info.panic_log_exists ? "Panic log" : "Panic log (none written)"}
                    value={log.info.panic_log_path}
                    testId="panic-log-path"
                  />
                </Stack>
              )}
            </CardContent>
          </Card>
          <Card variant="outlined">
            <CardContent>
              <Typography variant="subtitle1" component="h2" gutterBottom>
                Guide requests
              </Typography>
              <Typography variant="body2" data-testid="open-guide-event">
                {guide === null ? "None yet" : `Received: ${JSON.stringify(guide.payload ?? null)}`}
              </Typography>
            </CardContent>
          </Card>
        </Stack>
      </Container>
    </Box>
  );
}
