import Box from "@mui/material/Box";
import Typography from "@mui/material/Typography";
import { WelcomeScreen } from "../../components/Frame";
import { useBuckets } from "../../lib/buckets";
import { useT } from "../../lib/i18n";
import { useProfileStore } from "../../lib/stores";

/** The start page: the welcome screen without profiles, else the buckets of the active profile. */
export function HomePage() {
  const t = useT();
  const hasProfiles = useProfileStore((s) => s.profiles.length > 0);
  const { buckets, isLoading, error } = useBuckets();
  if (!hasProfiles) return <WelcomeScreen />;
  return (
    <Box sx={{ p: 3 }}>
      <Typography variant="h1" sx={{ mb: 2 }}>{t("Buckets")}</Typography>
      {error && <Typography sx={{ color: "error.main", overflowWrap: "anywhere" }}>{error}</Typography>}
      {!error && !isLoading && buckets.length === 0 && <Typography sx={{ color: "text.secondary" }}>{t("No buckets found")}</Typography>}
      {buckets.map((b) => (
        <Typography key={b.name} sx={{ py: 0.5 }}>{b.name}</Typography>
      ))}
    </Box>
  );
}
