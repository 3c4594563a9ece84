# The peer audio search request and reply. Field numbers are chosen so that the layout the schema
# compiler assigns is the one peers exchange: every offset is fixed, so change nothing here
# without new version numbers. State and kind numbers are plain UInt16 so a reader can refuse an
# unknown value instead of carrying it along.
@0xd4b6c2a1f3e58a07;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("audio_peer");

struct AudioPeerRequest {
  protocolVersion @0 :UInt16;
  descriptorVersion @1 :UInt16;
  indexSelectionVersion @2 :UInt16;
  querySamplingVersion @3 :UInt16;
  topK @4 :UInt32;
  fastMode @5 :Bool;
  minHitCheckpointCount @6 :UInt32;
  requestTag @7 :Text;
  uploadId @8 :Text;
  driveIndices @9 :List(UInt8);
  queryRange @10 :AudioQueryRange;
  tracks @11 :List(AudioTrackPlan);
}

struct AudioQueryRange {
  hasRange @0 :Bool;
  startMs @1 :UInt64;
  endMs @2 :UInt64;
}

struct AudioTrackPlan {
  streamIndex @0 :UInt32;
  startOffsetMs @1 :Int64;
  durationMs @2 :UInt64;
  effectiveStartMs @3 :UInt64;
  effectiveEndMs @4 :UInt64;
  checkpoints @5 :List(AudioCheckpoint);
}

struct AudioCheckpoint {
  id @0 :UInt32;
  startMs @1 :UInt64;
  endMs @2 :UInt64;
  centerMs @3 :UInt64;
}

struct AudioPeerReply {
  protocolVersion @0 :UInt16;
  descriptorVersion @1 :UInt16;
  indexSelectionVersion @2 :UInt16;
  querySamplingVersion @3 :UInt16;
  requestTag @4 :Text;
  hits @5 :List(AudioHit);
  tracks @6 :List(AudioTrackState);
  warnings @7 :List(Text);
  errorCode @8 :Text;
  errorMessage @9 :Text;
}

struct AudioHit {
  size @0 :UInt64;
  mediaKind @1 :UInt16;  # 0 audio, 1 video
  queryStreamIndex @2 :UInt32;
  targetStreamIndex @3 :UInt32;
  plannedCount @4 :UInt32;
  queryStartMs @5 :UInt64;
  queryEndMs @6 :UInt64;
  targetStartMs @7 :UInt64;
  targetEndMs @8 :UInt64;
  usableCount @9 :UInt32;
  hitCount @10 :UInt32;
  meanDistance @11 :Float32;
  queryCoverage @12 :Float32;
  medianTimeErrorMs @13 :Float32;
  timeScale @14 :Float32;
  frequencyShiftBins @15 :Float32;
  evidenceStartMs @16 :UInt64;
  evidenceEndMs @17 :UInt64;
  serverName @18 :Text;
  fullPath @19 :Text;
  name @20 :Text;
  reserved3 @21 :AnyPointer;  # always null
  evidence @22 :List(AudioHitEvidence);
}

struct AudioHitEvidence {
  checkpointId @0 :UInt32;
  pairCount @1 :UInt16;
  queryKeypointId @2 :UInt64;
  targetKeypointId @3 :UInt64;
  queryTimeMs @4 :UInt64;
  targetTimeMs @5 :UInt64;
  meanDistance @6 :Float32;
}

struct AudioTrackState {
  streamIndex @0 :UInt32;
  state @1 :UInt16;  # 0 ready, 1 too_short, 2 no_audio, 3 decode_failed, 4 insufficient_evidence
  plannedCount @2 :UInt32;
  usableCount @3 :UInt32;
  checkpoints @4 :List(AudioCheckpointState);
}

struct AudioCheckpointState {
  id @0 :UInt32;
  descriptorCount @1 :UInt16;
  state @2 :UInt16;  # 0 usable, 1 silence, 2 too_few_features, 3 unavailable
}
