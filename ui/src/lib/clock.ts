// The time for views that show relative times ("3 minutes ago").
import { useEffect, useMemo, useState } from "react";

const TICK_MS = 60_000;

/**
 * Date.now(), taken again once a minute and whenever one of `data` changes (by identity).
 *
 * A view passes the lists whose times it shows: a list that arrives after the last tick holds
 * times newer than that tick, and measured against the tick they would lie in the future ("in
 * under a minute" for a run that has just ended). Between changes the value stays the same, so
 * memoised rows that take it are not drawn again on every render of their page.
 */
export function useNow(...data: unknown[]): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => setTick((n) => n + 1), TICK_MS);
    return () => clearInterval(id);
  }, []);
  // The dependency list has the same length on every render of one caller.
  return useMemo(() => Date.now(), [tick, ...data]);
}
