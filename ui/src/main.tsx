import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import CssBaseline from "@mui/material/CssBaseline";
import { ThemeProvider, createTheme } from "@mui/material/styles";

import { App } from "./App";
import { adoptPageToken } from "./lib/ipc";

// The token leaves the address bar before anything renders.
adoptPageToken();

const theme = createTheme({ colorSchemes: { light: true, dark: true } });

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider theme={theme}>
        <CssBaseline />
        <App />
      </ThemeProvider>
    </StrictMode>,
  );
}
