import { useMemo } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router-dom";
import CssBaseline from "@mui/material/CssBaseline";
import useMediaQuery from "@mui/material/useMediaQuery";
import { ThemeProvider } from "@mui/material/styles";
import { RootLayout } from "./components/Frame";
import { BackupPage } from "./pages/backup/BackupPage";
import { BucketPage } from "./pages/bucket/BucketPage";
import { HomePage } from "./pages/home/HomePage";
import { GuidePage } from "./pages/guide/GuidePage";
import { FavoritesPage, RecentPage, SearchPage } from "./pages/search/SearchPages";
import { DownloadsPage, UploadsPage } from "./pages/transfers/TransferPages";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { useAppStore } from "./lib/stores";
import { darkTheme, lightTheme } from "./lib/theme";

export function App() {
  const mode = useAppStore((s) => s.themeMode);
  const prefersDark = useMediaQuery("(prefers-color-scheme: dark)");
  const dark = mode === "dark" || (mode === "system" && prefersDark);
  const theme = useMemo(() => (dark ? darkTheme : lightTheme), [dark]);
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <BrowserRouter>
        <RootLayout>
          <Routes>
            <Route path="/" element={<HomePage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/jobs" element={<Navigate to="/sync" replace />} />
            <Route path="/bucket" element={<BucketPage />} />
            <Route path="/uploads" element={<UploadsPage />} />
            <Route path="/downloads" element={<DownloadsPage />} />
            <Route path="/search" element={<SearchPage />} />
            <Route path="/recent" element={<RecentPage />} />
            <Route path="/favorites" element={<FavoritesPage />} />
            <Route path="/sync" element={<BackupPage />} />
            <Route path="/guide" element={<GuidePage />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </RootLayout>
      </BrowserRouter>
    </ThemeProvider>
  );
}
