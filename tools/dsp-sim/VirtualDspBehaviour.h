#pragma once
// A device behaviour that the dsp-sim command line can switch on. Each behaviour registers itself
// with ZORIX_REGISTER_DSP_BEHAVIOUR in its own source file; the command line links the whole
// library, adds every registered behaviour's options and asks them in turn for a handler.

#include "VirtualDspHandler.h"

#include <QCommandLineParser>
#include <QString>

#include <memory>
#include <vector>

class VirtualDspBehaviour
{
public:
    virtual ~VirtualDspBehaviour() = default;

    virtual void addOptions(QCommandLineParser &parser) = 0;
    // A handler when the parsed options select this behaviour, else null. A bad option value
    // returns null and sets *error.
    virtual std::shared_ptr<VirtualDspHandler> createHandler(const QCommandLineParser &parser, QString *error) = 0;

    // Registered behaviours, in registration order.
    static std::vector<std::unique_ptr<VirtualDspBehaviour>> &registry();
    static bool add(std::unique_ptr<VirtualDspBehaviour> behaviour);
};

#define ZORIX_REGISTER_DSP_BEHAVIOUR(Type) \
    static const bool zorixDspBehaviourRegistered_##Type = VirtualDspBehaviour::add(std::make_unique<Type>())
