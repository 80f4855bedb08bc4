// Test-only fragment, joined before the closing one: reaches inside the script.
W.__qvTest = {
  swallowed: function () { return swallowed; },
  pendingCount: function () { return pending.size; },
  WATCHED: WATCHED, CAN_CALL: CAN_CALL, QV_OS: QV_OS,
  ask: ask, note: note, trace: trace, clip: clip, deliver: deliver,
  convId: convId, mintConv: mintConv, qvBrowserLive: qvBrowserLive, hostHolds: hostHolds,
  turnList: turnList, turnSide: turnSide, turnPosition: turnPosition, actPosition: actPosition,
  say: say, closeCard: closeCard,
  composerFor: composerFor, isComposer: isComposer, sensitive: sensitive, textOf: textOf,
  rewrite: rewrite, insert: insert, sendish: sendish, viaOf: viaOf, markPaste: markPaste, MIC: MIC,
  stateOf: stateOf, probe: probe,
  remember: remember, spend: spend, wasSpent: wasSpent, unspend: unspend,
  judged: function () { return judged.map(function (e) { return Object.assign({}, e); }); },
  rememberMask: rememberMask, applyMasks: applyMasks,
  answerText: answerText, runAt: runAt, threadLines: threadLines, recordTurn: recordTurn, snapshot: snapshot,
  clearedCheck: clearedCheck, CONVAPI: CONVAPI, CALL: CALL, trimLines: trimLines,
  findStop: findStop, pressStop: pressStop, sideOf: sideOf, wrapClipboard: wrapClipboard,
};
