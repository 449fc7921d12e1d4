// A test-only page that mounts one bucket-page dialog (or a view of the plan editor) with real props against the real program.
// The end-to-end test serves it on the program's own origin (Playwright routes /e2e-host/), so
// the channel token and the shell script are the program's; nothing of it is shipped.
import { type ComponentType, useEffect, useMemo, useState } from "react";
import { createRoot } from "react-dom/client";
import CssBaseline from "@mui/material/CssBaseline";
import useMediaQuery from "@mui/material/useMediaQuery";
import { ThemeProvider } from "@mui/material/styles";
import "@fontsource-variable/inter";
import "@fontsource-variable/manrope";
import "@fontsource/jetbrains-mono/400.css";
import { ToastHost } from "../../src/components/ToastHost";
import { profileApi } from "../../src/lib/api";
import { adoptPageToken } from "../../src/lib/ipc";
import { type Profile, useAppStore, useProfileStore } from "../../src/lib/stores";
import { darkTheme, lightTheme } from "../../src/lib/theme";
import * as dialogs from "../../src/pages/bucket/dialogs";
import * as imports from "../../src/pages/bucket/import";
import * as backupEditor from "../../src/pages/backup/editor";

adoptPageToken();

const all: Record<string, ComponentType<Record<string, unknown>>> = { ...dialogs, ...imports, ...backupEditor } as never;

declare global {
  interface Window {
    hostOpen: (name: string, props: Record<string, unknown>) => void;
    hostFolder: string | null;
    hostEvents: string[];
    hostReady: boolean;
  }
}
window.hostEvents = [];
window.hostFolder = null;

async function loadProfiles() {
  const [profiles, active] = await Promise.all([profileApi.listProfiles<Profile[]>(), profileApi.getActiveProfile<Profile | null>()]);
  const store = useProfileStore.getState();
  store.setProfiles(profiles);
  store.setActiveProfileId(active?.id ?? null);
}

function Host() {
  const mode = useAppStore((s) => s.themeMode);
  const prefersDark = useMediaQuery("(prefers-color-scheme: dark)");
  const theme = useMemo(() => (mode === "dark" || (mode === "system" && prefersDark) ? darkTheme : lightTheme), [mode, prefersDark]);
  const [shown, setShown] = useState<{ name: string; props: Record<string, unknown>; open: boolean } | null>(null);
  useEffect(() => {
    window.hostOpen = (name, props) => {
      void loadProfiles().then(() => setShown({ name, props, open: true }));
    };
    window.hostReady = true;
  }, []);
  const Dialog = shown ? all[shown.name] : undefined;
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      {Dialog && shown && (
        <Dialog
          {...shown.props}
          open={shown.open}
          chooseFolder={async () => window.hostFolder}
          onQueued={(count: number) => window.hostEvents.push(`queued:${count}`)}
          onSaved={(item: { id?: string }) => window.hostEvents.push(`saved:${item?.id ?? ""}`)}
          onConnectionAdded={() => window.hostEvents.push("connection-added")}
          onChanged={() => window.hostEvents.push("changed")}
          onDelete={(item: { id?: string }) => window.hostEvents.push(`delete:${item?.id ?? ""}`)}
          onClose={() => {
            window.hostEvents.push("closed");
            setShown({ ...shown, open: false });
          }}
        />
      )}
      <ToastHost />
    </ThemeProvider>
  );
}

createRoot(document.getElementById("root")!).render(<Host />);
