import Box from "@mui/material/Box";
import Typography from "@mui/material/Typography";
import { useT } from "../../lib/i18n";

/** A route whose page is built elsewhere: its title only. */
export function PlaceholderPage({ title }: { title: string }) {
  const t = useT();
  return (
    <Box sx={{ p: 3 }}>
      <Typography variant="h1">{t(title)}</Typography>
    </Box>
  );
}
