// What the bucket page shows instead of the table when the listing failed with nothing loaded:
// for a refusal, how to reach a folder the credentials may read.
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Typography from "@mui/material/Typography";
import { useT } from "../../lib/i18n";
import { isAccessError } from "./listing";

export function BucketLoadError({ bucket, error, onHome, onRetry }: { bucket: string; error: string; onHome: () => void; onRetry: () => void }) {
  const t = useT();
  const access = isAccessError(error);
  const [pathBefore, pathAfter] = t("Use the {pathBar} in the top navbar to navigate directly to your accessible path:").split("{pathBar}");
  return (
    <Box sx={{ p: 4, width: "100%", maxWidth: 720, mx: "auto" }}>
      <Typography variant="h5" sx={{ fontWeight: 800, mb: 1.5 }}>{access ? t("Access Restricted") : t("Bucket Not Found")}</Typography>
      <Alert severity="error" sx={{ mb: 2, overflowWrap: "anywhere" }}>{error}</Alert>
      {access ? (
        <>
          <Typography sx={{ mb: 2 }}>{t("Your AWS credentials may have limited access to this bucket.")}</Typography>
          <Alert severity="info" sx={{ mb: 2 }}>
            <Typography sx={{ fontWeight: 700, mb: 0.5 }}>{t("If you have access to a specific folder/prefix:")}</Typography>
            <Typography sx={{ fontSize: 14 }}>{pathBefore}<b>{t("Path Bar")}</b>{pathAfter}</Typography>
            <Typography sx={{ fontFamily: "monospace", my: 1 }}>{`s3://${bucket}/your-prefix/`}</Typography>
            <Typography sx={{ fontSize: 13 }}>{t("Example: {path}", { path: "s3://my-bucket/team-data/reports/" })}</Typography>
          </Alert>
        </>
      ) : (
        <Typography sx={{ mb: 2 }}>{t("This bucket may not exist, or you might not have permission to access it.")}</Typography>
      )}
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button variant="outlined" onClick={onHome}>{t("Back to Home")}</Button>
        <Button variant="contained" onClick={onRetry}>{t("Try Again")}</Button>
      </Box>
    </Box>
  );
}
