# The two messages peer instances exchange for bookmarks: one server's search share and one
# server's source statuses. Ordinals follow the field order so that the compiler places every
# field where the wire tables put it (checked by the golden bytes of the tests); never reorder.
@0xdcb11b3a705130a1;

struct ShardAnswerMsg {
  total @0 :UInt64;
  hits @1 :List(BookmarkHitMsg);
  sources @2 :List(BookmarkSourceMsg);
  errors @3 :List(BookmarkSourceErrorMsg);
  errorCode @4 :Text;
  errorMessage @5 :Text;
}

struct BookmarkHitMsg {
  dateAddedPresence @0 :UInt16;
  lastUsedPresence @1 :UInt16;
  inDefaultBrowser @2 :Bool;
  dateAddedMs @3 :Int64;
  lastUsedMs @4 :Int64;
  score @5 :Float64;
  serverName @6 :Text;
  id @7 :Text;
  title @8 :Text;
  url @9 :Text;
  domain @10 :Text;
  occurrences @11 :List(BookmarkOccurrenceMsg);
  sourceIds @12 :List(Text);
  preferredSourceId @13 :Text;
  folderText @14 :Text;
  sourcesKey @15 :Text;
}

struct BookmarkOccurrenceMsg {
  folderRoot @0 :UInt16;  # 0 none, else the root's value + 1
  dateAddedPresence @1 :UInt16;
  lastUsedPresence @2 :UInt16;
  dateAddedMs @3 :Int64;
  lastUsedMs @4 :Int64;
  sourceId @5 :Text;
  title @6 :Text;
  url @7 :Text;
  folderPath @8 :Text;
}

struct BookmarkSourceMsg {
  browser @0 :UInt16;
  isLastUsedProfile @1 :Bool;
  profileNameUnique @2 :Bool;
  id @3 :Text;
  browserLabel @4 :Text;
  install @5 :Text;
  profileDir @6 :Text;
  profilePath @7 :Text;
  profileName @8 :Text;
}

struct BookmarkSourceErrorMsg {
  code @0 :UInt16;
  usedStaleCache @1 :Bool;
  sourceId @2 :Text;
  message @3 :Text;
}

struct SourcesAnswerMsg {
  defaultBrowserPresence @0 :UInt16;
  defaultBrowser @1 :UInt16;
  statuses @2 :List(BookmarkSourceStatusMsg);
}

struct BookmarkSourceStatusMsg {
  available @0 :Bool;
  cached @1 :Bool;
  itemCountPresence @2 :UInt16;
  errorPresence @3 :UInt16;
  itemCount @4 :UInt64;
  source @5 :BookmarkSourceMsg;
  error @6 :BookmarkSourceErrorMsg;
}
