// The fake accelerator module's LSTM and random-number operations, computed on the host;
// the stubs in fake_accelerator_module.cpp count each call and raise the faults asked
// for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Logs LSTM queries, creations and updates without computing an LSTM, and draws random values for
// the uniform and normal operations. An LSTM run checks its handle and writes no memory, so the
// LSTM part is observed through lstmQueries, lstmCreations and lstmUpdateOffers. Both random
// creations go through randomCreate, which stores the parameters and a seeded engine in the
// handle; runs then draw from that engine.
bool FakeAcceleratorModule::isLstmSupportedOnHost(
    const dnn::DnnShapeDescriptor* y, const dnn::DnnShapeDescriptor* yH,
    const dnn::DnnShapeDescriptor* yC, const dnn::DnnShapeDescriptor* x,
    const dnn::DnnShapeDescriptor* w, const dnn::DnnShapeDescriptor* r,
    const dnn::DnnShapeDescriptor* b, const dnn::DnnShapeDescriptor* sequenceLens,
    const dnn::DnnShapeDescriptor* initialH, const dnn::DnnShapeDescriptor* initialC,
    const dnn::DnnShapeDescriptor* p, uint8_t defaultActivations, int32_t direction,
    int32_t inputForget, int32_t layout, float clip) {
    LstmQuery query;
    for (const dnn::DnnShapeDescriptor* d :
         {y, yH, yC, x, w, r, b, sequenceLens, initialH, initialC, p}) {
        // A null descriptor throws before the query is logged, so each entry in lstmQueries has
        // all eleven shapes, in the order of this list.
        if (!d) throw FakeModuleMisuse("isLstmSupported: no record");
        query.shapes.push_back(*d);
    }
    query.defaultActivations = defaultActivations != 0;
    query.direction = direction;
    query.inputForget = inputForget;
    query.layout = layout;
    query.clip = clip;
    lstmQueries.push_back(query);
    return options_.lstmSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createLstmHandleOnHost(
    dnn::DnnMemoryRef y, dnn::DnnMemoryRef yH, dnn::DnnMemoryRef yC, dnn::DnnMemoryRef x,
    dnn::DnnMemoryRef w, dnn::DnnMemoryRef r, dnn::DnnMemoryRef b, dnn::DnnMemoryRef initialH,
    dnn::DnnMemoryRef initialC, int32_t direction) {
    std::vector<dnn::DnnMemoryRef> memories = {y, yH, yC, x, w, r, b, initialH, initialC};
    LstmCreation creation;
    // The flags follow the order of the memories list, so index 6 tells whether b was absent. They
    // are read before the list is moved into the handle below.
    for (const dnn::DnnMemoryRef& m : memories) creation.empty.push_back(m.expired());
    creation.direction = direction;
    lstmCreations.push_back(creation);
    FakeOperatorCall record;
    record.mode = direction;
    return makeOperatorHandle(OperatorKind::Lstm, std::move(memories), record);
}

bool FakeAcceleratorModule::updateLstmHandleOnHost(dnn::DnnHandleRef handle, dnn::DnnMemoryRef y,
                                                   dnn::DnnMemoryRef yH, dnn::DnnMemoryRef yC,
                                                   dnn::DnnMemoryRef x, dnn::DnnMemoryRef w,
                                                   dnn::DnnMemoryRef r, dnn::DnnMemoryRef b,
                                                   dnn::DnnMemoryRef initialH,
                                                   dnn::DnnMemoryRef initialC) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Lstm, "updateLstmHandle");
    // The log says whether a handle was found, not whether the update was accepted: with a live
    // LSTM handle and updateAccepts off it gains true and the method returns false.
    lstmUpdateOffers.push_back(h != nullptr);
    if (!h || !options_.updateAccepts) return false;
    h->memories = {y, yH, yC, x, w, r, b, initialH, initialC};
    return true;
}

void FakeAcceleratorModule::runLstmOnHost(dnn::DnnHandleRef handle) {
    if (!operatorHandle(handle, OperatorKind::Lstm, "runLstm")) {
        throw FakeModuleMisuse("runLstm: no LSTM handle");
    }
}

bool FakeAcceleratorModule::isRandomSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    int32_t distribution) {
    FakeRandomCall call;
    call.distribution = distribution;
    call.output = *output;
    randomQueries.push_back(call);
    // Support is decided per distribution code, and the query is logged whichever way the answer
    // goes.
    return options_.randomDistributions.count(distribution) != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::randomCreate(FakeRandomCall call,
                                                      dnn::DnnMemoryRef destination) {
    // The shape comes from the destination itself, replacing whatever output the caller's record
    // held, so the logged creation describes the real memory.
    call.output = describe(destination, "createRandomHandle");
    randomCreations.push_back(call);
    dnn::DnnHandleRef made = makeOperatorHandle(OperatorKind::Random, {destination}, {});
    // The handle is looked up again because makeOperatorHandle returns a plain ref, while the
    // parameters and engine live in the module's own Handle.
    std::shared_ptr<Handle> h = operatorHandle(made, OperatorKind::Random, "createRandomHandle");
    h->random = call;
    // The cast turns a negative seed into a large unsigned one, so -1 seeds with 4294967295. Equal
    // seeds give equal sequences.
    h->engine.seed(static_cast<uint32_t>(call.seed));
    return made;
}

dnn::DnnHandleRef FakeAcceleratorModule::createRandomUniformHandleOnHost(
    dnn::DnnMemoryRef destination, float low, float high, int32_t seed) {
    FakeRandomCall call;
    // The run picks its formula by this code: 0 reads first and second as low and high, any other
    // value as mean and scale.
    call.distribution = 0;
    call.first = low;
    call.second = high;
    call.seed = seed;
    return randomCreate(call, std::move(destination));
}

dnn::DnnHandleRef FakeAcceleratorModule::createRandomNormalHandleOnHost(
    dnn::DnnMemoryRef destination, float mean, float scale, int32_t seed) {
    FakeRandomCall call;
    call.distribution = 1;
    call.first = mean;
    call.second = scale;
    call.seed = seed;
    return randomCreate(call, std::move(destination));
}

bool FakeAcceleratorModule::updateRandomHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef destination) {
    return rebindAxisOperator(OperatorKind::Random, handle, {std::move(destination)},
                              "updateRandomHandle");
}

void FakeAcceleratorModule::runRandomOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Random, "runRandom");
    if (!h) throw FakeModuleMisuse("runRandom: no random handle");
    std::vector<float> values(lockMemory(h->memories[0], "runRandom")->count());
    const double first = h->random.first;
    const double second = h->random.second;
    // The distributions are local to the run but the engine belongs to the handle, so a second run
    // continues the sequence instead of repeating it.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (float& value : values) {
        // With low 2 and high 6 a uniform draw of 0.25 gives 3; with mean 1 and scale 2 a normal
        // draw of -0.5 gives 0. Rounding to float can bring a uniform value up to high itself.
        value = static_cast<float>(h->random.distribution == 0
                                       ? first + (second - first) * uniform(h->engine)
                                       : first + second * normal(h->engine));
    }
    writeMemory(h->memories[0], values);
}

}  // namespace nodra::test
