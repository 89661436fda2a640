#ifndef CORVANE_REPLYPATH_H
#define CORVANE_REPLYPATH_H

#include <QHostAddress>

// Where a client's datagrams arrived: the machine's address it sent to and
// the interface that took them in. Its reports leave from that address, as
// a client that sent to one address of the machine (or connected its socket
// to it) expects its answers from there; a link-local client is reached on
// that interface.
struct ReplyPath {
    QHostAddress local;     // null: not known, the kernel chooses
    int interfaceIndex = 0; // 0: not known
};

#endif // CORVANE_REPLYPATH_H
