#ifndef CORVANE_TEST_NETNS_H
#define CORVANE_TEST_NETNS_H

#include <QMap>
#include <QString>
#include <QStringList>

// Network namespaces that a test makes for the real program and the hosts
// around it, joined by veth pairs. Making them needs root and `ip` from
// iproute2. Nothing in them has a link to anywhere else.

// Runs `ip ARGUMENTS`; false, with a warning that tells why, when it fails.
bool ip(const QStringList &arguments);

// Namespaces of this run, one for each role ("bridge", "peer", ...; no
// dashes), removed when it ends. Their names carry the test's pid, so that
// removeLeftovers() finds those of a run that was killed.
class Namespaces
{
public:
    explicit Namespaces(const QStringList &roles);
    ~Namespaces();
    Namespaces(const Namespaces &) = delete;
    Namespaces &operator=(const Namespaces &) = delete;

    QString name(const QString &role) const { return m_names.value(role); }

    // Makes the namespaces with their loopback up, then takes the steps in
    // turn. Each step is "ROLE ARGUMENTS": `ip -n NAME ARGUMENTS` ("ROLE -6
    // ..." is `ip -6 -n NAME ...`), or "ROLE sysctl KEY=VALUE ..." run inside
    // the namespace. "@ROLE" in the arguments stands for that namespace's
    // name. False at the first step that fails.
    bool create(const QStringList &steps);
    // Takes further steps, written as for create(), in the namespaces made.
    bool run(const QStringList &steps);

private:
    QMap<QString, QString> m_names;
};

// Removes the namespaces left by an earlier run of a test that was killed.
void removeLeftovers();

// Makes the calling thread's new sockets in the named namespace while alive
// (the sockets stay there after it).
class InNamespace
{
public:
    explicit InNamespace(const QString &name);
    ~InNamespace();
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;

    bool entered = false;

private:
    int m_home = -1;
};

#endif
