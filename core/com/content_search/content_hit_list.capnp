# The reply of a peer's content search, as peer_reply.hpp reads and writes it. The field numbers
# are chosen so that the layout the schema compiler assigns is the one peers exchange; the test
# decodes our writer's bytes with this file to keep the two in step.
@0xbab5cb3d2d0dbc5b;

struct ContentHitList {
  items @0 :List(ContentHitEntry);
}

struct ContentHitEntry {
  serverName @0 :Text;
  name @1 :Text;
  fullPath @2 :Text;
  size @3 :UInt64;
  modified @4 :UInt64;  # 100 ns ticks since 1601-01-01
  snippet :union {
    none @5 :Void;
    text @6 :Text;
  }
  score :union {
    none @7 :Void;
    value @8 :Float32;
  }
}
