// The messages that worker threads post to the user-interface thread. They
// are always posted, never sent, so a worker never waits for the windows; the
// numbers are the program's own (the first user message number 1024 + 301 on).
#pragma once

enum ThreadMessage : unsigned {
  UM_CHATLIST_CHANGED = 1325,   // wParam: changed person number or -1 (whole list)
  UM_CHAT_ARRIVED = 1326,
  UM_STATUS_LINE = 1327,        // the status-line buffer changed
  UM_REFRESH_STATUS = 1328,
  UM_COUNT_SUBJECT = 1329,      // lParam: unread texts in the current subject
  UM_COUNT_CONF = 1330,         // lParam: unread texts in the current conference
  UM_COUNT_SERVICE = 1331,      // lParam: unread texts of the current service
  UM_RUN_ENDED = 1332,
  UM_TEXT_CHANGED = 1333,       // wParam: conference id, lParam: service id
  UM_JOB1_STARTED = 1334,       // text search
  UM_JOB2_STARTED = 1338,       // conference search
  UM_JOB3_STARTED = 1341,       // export
  UM_JOB4_STARTED = 1345,       // import
  UM_TRAY_ICON = 1424,          // not a thread message: the tray icon's callback
  UM_PLAY_SOUND = 1425,         // wParam: sound event 0..11
  UM_BUDDY_LOGIN = 1428,        // wParam: status slot, lParam: person number
  UM_BUDDY_LOGOUT = 1429,       // wParam: status slot, lParam: person number
  UM_CONF_CHANGED = 1431,       // wParam: conference number
  UM_QUEUE_CHANGED = 1432,      // wParam: queue item, lParam: further value
  UM_CLOSE_TEXT_WINDOWS = 1433, // wParam: conference, lParam: text
  UM_CLEAN_ENDED = 1434,        // the maintenance clean's last step; wParam: service id,
                                // lParam: texts removed (the rest: cBbs::CleanCounts)
  UM_COUNT_REQUEST = 1435,      // a worker asks the user-interface thread to recount the
                                // status-bar counters (they read the windows' navigation)
  UM_END_PROGRAM = 1436,        // a worker met damage and the repair ran: the program
                                // must end; wParam: exit code
};

// Progress cells are addressed by a message id minus this base.
constexpr unsigned kProgressBase = 1324;
constexpr int kProgressCells = 25;
enum ProgressId : unsigned {
  PROGRESS_SEARCH_CONF = 1335,
  PROGRESS_SEARCH_TEXT = 1336,
  PROGRESS_CONF_SEARCH = 1339,
  PROGRESS_EXPORT_CONF = 1342,
  PROGRESS_EXPORT_TEXT = 1343,
  PROGRESS_IMPORT = 1346,
};
