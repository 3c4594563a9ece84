// The page of a route whose feature is not built yet, or of an unknown path.
export function NotYetPage({ feature, unknown }: { feature: string; unknown?: boolean }) {
  return (
    <section class="not-yet">
      <h1>{unknown ? 'Page not found' : feature}</h1>
      <p>{unknown ? `${feature} does not exist.` : `${feature} is not available yet: this version of Vandrelle does not include it.`}</p>
      <p>
        <a href="/search">Go to the name search</a>
      </p>
    </section>
  );
}
