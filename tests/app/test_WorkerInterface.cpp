// The meta-object interface both workers share: the dialog connects to them
// by signature strings, and queued delivery needs every parameter type known.
#include "ControlWorker.h"
#include "UploadWorker.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>

namespace {

// One parameter row: the class name the meta-object must report, and that worker's static
// meta-object.
struct WorkerCase {
    const char* name;
    const QMetaObject* meta;
};

// Empty fixture; each TEST_P below runs once for each row given to INSTANTIATE_TEST_SUITE_P.
class WorkerInterface : public testing::TestWithParam<WorkerCase> {};

TEST_P(WorkerInterface, HasTheThreeMethodsInOrder)
{
    const QMetaObject& meta = *GetParam().meta;
    EXPECT_STREQ(meta.className(), GetParam().name);
    EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);
    // A count equal to its offset means the class adds no properties beyond QObject's; the next
    // two lines check enumerators and class info the same way.
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
    EXPECT_EQ(meta.enumeratorCount(), meta.enumeratorOffset());
    EXPECT_EQ(meta.classInfoCount(), meta.classInfoOffset());
    // ASSERT rather than EXPECT, because the lookups at offset, offset + 1 and offset + 2 below
    // need exactly three own methods.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 3);

    // moc numbers a class's signals before its slots, so the two signals take the first indices
    // and the slot the third.
    const QMetaMethod message = meta.method(meta.methodOffset());
    EXPECT_EQ(message.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(message.methodSignature(), "message(WORKER_ID,WORKER_MSG,QString,uint64_t)");
    const QMetaMethod end = meta.method(meta.methodOffset() + 1);
    EXPECT_EQ(end.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(end.methodSignature(), "processEnd()");
    const QMetaMethod process = meta.method(meta.methodOffset() + 2);
    EXPECT_EQ(process.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(process.access(), QMetaMethod::Public);
    EXPECT_EQ(process.methodSignature(), "process()");
}

TEST_P(WorkerInterface, FindsTheDialogsSignatureStrings)
{
    const QMetaObject& meta = *GetParam().meta;
    // normalizedSignature drops the const and the reference, so "const QString&" becomes "QString"
    // and matches the declared signature.
    const QByteArray message =
        QMetaObject::normalizedSignature("message(WORKER_ID,WORKER_MSG,const QString&,uint64_t)");
    EXPECT_EQ(meta.indexOfSignal(message), meta.methodOffset());
    EXPECT_EQ(meta.indexOfSignal("processEnd()"), meta.methodOffset() + 1);
    EXPECT_EQ(meta.indexOfSlot("process()"), meta.methodOffset() + 2);
    // quint64 is another type than uint64_t here: that spelling must not match.
    EXPECT_EQ(meta.indexOfSignal("message(WORKER_ID,WORKER_MSG,QString,quint64)"), -1);
}

TEST_P(WorkerInterface, KnowsEveryMessageParameterType)
{
    // Index methodOffset() is the message signal, as HasTheThreeMethodsInOrder fixes.
    const QMetaMethod message = GetParam().meta->method(GetParam().meta->methodOffset());
    ASSERT_EQ(message.parameterCount(), 4);
    const char* const names[] = {"WORKER_ID", "WORKER_MSG", "QString", "uint64_t"};
    for (int i = 0; i < 4; ++i) {
        const QMetaType type = message.parameterMetaType(i);
        // isValid is false for a type unknown to the meta-type system, whose arguments a queued
        // connection cannot copy.
        EXPECT_TRUE(type.isValid()) << names[i];
        EXPECT_EQ(message.parameterTypeName(i), QByteArray(names[i]));
    }
    EXPECT_STREQ(message.parameterMetaType(0).name(), "WORKER_ID");
    EXPECT_STREQ(message.parameterMetaType(1).name(), "WORKER_MSG");
    EXPECT_EQ(message.parameterMetaType(0).sizeOf(), 4);
    EXPECT_EQ(message.parameterMetaType(1).sizeOf(), 4);
    EXPECT_EQ(message.parameterMetaType(3).sizeOf(), 8);
}

// The name generator ends each test name in the worker, e.g.
// Workers/WorkerInterface.HasTheThreeMethodsInOrder/UploadWorker.
INSTANTIATE_TEST_SUITE_P(Workers, WorkerInterface,
                         testing::Values(WorkerCase{"ControlWorker", &ControlWorker::staticMetaObject},
                                         WorkerCase{"UploadWorker", &UploadWorker::staticMetaObject}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
