// The time for views that show relative times ("3 minutes ago").
import { useEffect, useState } from "react";

/** Date.now(), redrawn once a minute. */
export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(id);
  }, []);
  return now;
}
