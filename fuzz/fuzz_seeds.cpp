// Writes the seed corpus of every fuzz target from the project's own formats: DNG files of
// each layout the reader takes, metadata in flat and text form, messenger messages, pipeline
// messages, hub packets and bodies. Usage: fuzz_seeds DIR (one folder per target inside).
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadio.h>
#include <com/zandor/orvi/ims/radio/1.1/IHwImsRadioIndication.h>
#include <vendor/vp/hidltest/1.0/IHwTestService.h>
#include "ims_radio_impl.h"  // NOLINT
#include "testing/recording_binder.h"  // NOLINT
#include <camera/CameraMetadata.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "Message.h"
#include "QoTiTypes.h"
#include "dng_reader.h"
#include "halvo/HalvoProtocol.h"
#include "tesra/tesra_wire.h"
#include "trusted_app.h"
#include "testing/sample_struct.h"

namespace {

// The output root from argv, set by main before any seed group runs.
std::string gRoot;
// One counter across every target, so numbers are unique and follow the order of writing: the
// eight DNG layouts take seed_0 to seed_7, and the first camera_metadata seed is seed_8.
int gCount = 0;

// Makes the target's folder on every call and ignores mkdir's failure once the folder exists. When
// the file cannot be opened the seed is skipped, but its number is already used.
void seed(const std::string& target, const std::vector<uint8_t>& bytes) {
    const std::string dir = gRoot + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed_" + std::to_string(gCount++);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

void dngSeeds() {
    // 40 by 24 gives 960 samples. i * 37 % 1024 keeps each one within 0 to 1023 (for example, i =
    // 28 gives 1036 % 1024 = 12), so every sample fits the 10-bit layouts and the white level set
    // below.
    const uint32_t w = 40, h = 24;
    std::vector<uint16_t> samples(w * h);
    for (uint32_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(i * 37 % 1024);
    // Each lambda changes only the fields it names on the shared defaults, so the first layout is
    // the writer's default output. 16 by 16 tiles do not divide 40 by 24 (40 = 2 * 16 + 8, 24 = 16
    // + 8), so the tiled layouts have edge tiles that run past the image.
    const std::vector<std::function<void(vp::DngWriteOptions*)>> layouts = {
            [](vp::DngWriteOptions*) {},
            [](vp::DngWriteOptions* o) { o->bitsPerSample = 10; },
            [](vp::DngWriteOptions* o) {
                o->bitsPerSample = 12;
                // 8 rows per strip splits the 24 rows into three strips.
                o->rowsPerStrip = 8;
                o->bigEndian = true;
            },
            [](vp::DngWriteOptions* o) {
                o->bitsPerSample = 14;
                o->writeWhiteLevel = false;
            },
            [](vp::DngWriteOptions* o) {
                o->bitsPerSample = 12;
                o->losslessJpeg = true;
                o->tileWidth = 16;
                o->tileHeight = 16;
            },
            [](vp::DngWriteOptions* o) {
                o->losslessJpeg = true;
                o->jpegComponents = 1;
                o->jpegPredictor = 6;
                o->jpegRestartLines = 4;
                // 12 rows per strip splits the 24 rows into two strips.
                o->rowsPerStrip = 12;
            },
            [](vp::DngWriteOptions* o) {
                o->bitsPerSample = 10;
                o->losslessJpeg = true;
                o->tileWidth = 16;
                o->tileHeight = 16;
                o->previewInIfd0 = true;
            },
            [](vp::DngWriteOptions* o) {
                o->bitsPerSample = 12;
                o->linearizationTable = {0, 10, 20, 4000};
            },
    };
    for (const auto& set : layouts) {
        vp::DngWriteOptions o;
        o.width = w;
        o.height = h;
        // The white level is set for every layout before the lambda runs; the 14-bit layout keeps
        // the value but turns off writing it.
        o.whiteLevel = 1023;
        set(&o);
        seed("dng", vp::encodeDng(o, samples));
    }
}

// A 64 by 48 sensor description whose values agree with each other: the pixel array, both stream
// configurations and the crop region all use 64 by 48, and the colour transform is the 3 by 3
// identity in rationals.
android::CameraMetadata sampleMetadata() {
    android::CameraMetadata m;
    const int32_t size[2] = {64, 48};
    const int32_t configs[8] = {35, 64, 48, 0, 37, 64, 48, 1};
    const int32_t white = 1023;
    const uint8_t cfa = 0;
    const float gains[4] = {2.0f, 1.0f, 1.0f, 1.5f};
    const camera_metadata_rational_t transform[9] = {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1},
                                                     {0, 1}, {0, 1}, {0, 1}, {1, 1}};
    const int64_t ts = 1000000, exposure = 1000;
    const double noise[4] = {1e-6, 2e-7, 1e-6, 2e-7};
    const int32_t crop[4] = {0, 0, 64, 48};
    m.update(ANDROID_SENSOR_INFO_PIXEL_ARRAY_SIZE, size, 2);
    // Eight values make two entries of four int32 each: format, width, height and direction.
    m.update(ANDROID_SCALER_AVAILABLE_STREAM_CONFIGURATIONS, configs, 8);
    m.update(ANDROID_SENSOR_INFO_WHITE_LEVEL, &white, 1);
    m.update(ANDROID_SENSOR_INFO_COLOR_FILTER_ARRANGEMENT, &cfa, 1);
    m.update(ANDROID_COLOR_CORRECTION_GAINS, gains, 4);
    m.update(ANDROID_COLOR_CORRECTION_TRANSFORM, transform, 9);
    m.update(ANDROID_SENSOR_TIMESTAMP, &ts, 1);
    m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposure, 1);
    m.update(ANDROID_SENSOR_NOISE_PROFILE, noise, 4);
    m.update(ANDROID_SCALER_CROP_REGION, crop, 4);
    return m;
}

void metadataSeeds() {
    android::CameraMetadata m = sampleMetadata();
    // The flat form is taken from the locked buffer, and the lock is released before toString
    // reads m again.
    const camera_metadata_t* locked = m.getAndLock();
    const std::vector<uint8_t> flat = camera_metadata_serialize(locked);
    m.unlock(locked);
    seed("camera_metadata", flat);
    // Text files: the first byte picks the loader (odd: frame file) and the frame.
    std::vector<uint8_t> staticFile = {0};
    const std::vector<uint8_t> body = text("Static metadata:\n" + m.toString(2));
    staticFile.insert(staticFile.end(), body.begin(), body.end());
    seed("metadata_text", staticFile);
    std::vector<uint8_t> frameFile = {1};
    const std::vector<uint8_t> frames =
            text("Result frame 0:\n" + m.toString(2) + "Result frame 1:\n" + m.toString(2));
    frameFile.insert(frameFile.end(), frames.begin(), frames.end());
    seed("metadata_text", frameFile);

    // Pipeline messages, each after its length byte.
    std::vector<uint8_t> stream;
    // A message longer than 255 bytes is left out, since the fuzzer takes each length from one
    // byte.
    auto add = [&](const halvo_protocol::Writer& w) {
        if (w.bytes.size() > 255) return;
        stream.push_back(static_cast<uint8_t>(w.bytes.size()));
        stream.insert(stream.end(), w.bytes.begin(), w.bytes.end());
    };
    halvo_protocol::Writer shutter(halvo_protocol::kShutter);
    shutter.u32(0);
    shutter.i64(1000000);
    add(shutter);
    halvo_protocol::Writer ready(halvo_protocol::kNextCaptureReady);
    ready.u32(0);
    add(ready);
    halvo_protocol::Writer buffer(halvo_protocol::kResultBuffer);
    buffer.u32(1);
    buffer.i32(1);
    add(buffer);
    halvo_protocol::Writer result(halvo_protocol::kResult);
    result.u32(2);
    result.i32(-22);
    result.blob({});
    add(result);
    seed("halvo_protocol", stream);
    qocamera::StreamConfiguration s;
    s.id = 1;
    s.image.width = 64;
    s.image.height = 48;
    s.image.format = 35;
    s.image.planes = {{64, 48}, {64, 24}};
    halvo_protocol::Writer config(0);
    config.stream(s);
    // The first four bytes the writer puts out are dropped, so the seed begins with what
    // config.stream wrote, which the fuzzer's Reader reads from offset 0.
    seed("halvo_protocol", {config.bytes.begin() + 4, config.bytes.end()});
}

// One message for each listener in fuzz_message, each led by its id word: a submit request for the
// service side and a result for the client side.
void messageSeeds() {
    // A test request and a test result, as the messenger writes them.
    qoti::Message request;
    request.init(256);
    request.writeUint32(qoti::SUBMIT_QOTI_TEST_REQUEST);
    request.writeUint32(5);
    request.writeString("/data/t/log");
    request.writeString("echo hello");
    seed("message", {request.getData(), request.getData() + request.getSize()});
    qoti::Message result;
    result.init(64);
    result.writeUint32(qoti::NOTIFY_QOTI_TEST_RESULT);
    result.writeString("/data/t/log");
    seed("message", {result.getData(), result.getData() + result.getSize()});
}

void hubSeeds() {
    // The header struct is copied raw, so the seed holds its in-memory layout and byte order,
    // followed by the body. The size field is the body length: 40 for the report and 32 for the
    // list.
    auto packet = [](uint8_t type, int32_t msgId, const std::vector<uint8_t>& body) {
        tesra_wire::Header h = {0, msgId, static_cast<uint16_t>(body.size()), 1, type};
        std::vector<uint8_t> p(sizeof(h));
        memcpy(p.data(), &h, sizeof(h));
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    // A report indication with one accelerometer item, and a sensor list of one sensor.
    std::vector<uint8_t> report(8 + 24 + 8, 0);
    report[4] = 1;
    report[8 + 12] = 0x80;
    report[8 + 13] = 0xCD;
    report[8 + 14] = 0xF6;
    report[8 + 15] = 0xFF;
    std::vector<uint8_t> list(8 + 24, 0);
    list[4] = 1;
    list[12] = 5;
    memcpy(list.data() + 16, "accel", 5);
    std::vector<uint8_t> selfTest(14, 0);
    selfTest[8] = 1;
    seed("tesra_frame", packet(3, 3, report));
    seed("tesra_frame", packet(2, 5, list));
    // These are the selector bytes for fuzz_hub_bodies. 1 % 2 = 1 picks the indication type and 1
    // % 5 = 1 picks the second id in its table; the info seed's 4 picks the fifth id and the
    // self-test seed's 0 the first.
    std::vector<uint8_t> imu = {1, 1, 0};  // indication, report indication, txn
    imu.insert(imu.end(), report.begin(), report.end());
    seed("hub_bodies", imu);
    std::vector<uint8_t> info = {0, 4, 0};  // response, all sensor info
    info.insert(info.end(), list.begin(), list.end());
    seed("hub_bodies", info);
    std::vector<uint8_t> test = {1, 0, 0};  // indication, self-test
    test.insert(test.end(), selfTest.begin(), selfTest.end());
    seed("hub_bodies", test);
    // fuzz_hubprobe_bodies takes a single selector byte; 1 is odd, so the body is read as an
    // indication.
    std::vector<uint8_t> probe = {1};
    probe.insert(probe.end(), report.begin(), report.end());
    seed("hubprobe_bodies", probe);
}

}  // namespace

// Commands of the fingerprint application, its database file and an application image.
void trustedAppSeeds() {
    // The words are group, command and a zero, then the payload, padded with zeros to at least 22
    // words. So command(3, 5, {32, 1, 2}) is six words padded to 22, or 88 bytes, copied in host
    // byte order.
    auto command = [](uint32_t group, uint32_t cmd, std::vector<uint32_t> payload) {
        std::vector<uint32_t> words = {group, cmd, 0};
        words.insert(words.end(), payload.begin(), payload.end());
        words.resize(std::max<size_t>(words.size(), 22), 0);
        std::vector<uint8_t> bytes(words.size() * 4);
        memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    };
    seed("trusted_app", command(11, 0, {}));          // begin enrolment
    seed("trusted_app", command(11, 7, {5}));         // finger ids
    seed("trusted_app", command(3, 3, {69}));         // authorise with a token
    seed("trusted_app", command(3, 5, {32, 1, 2}));   // the key
    seed("trusted_app", command(3, 6, {10, 1}));      // the enrolment timer
    seed("trusted_app", command(9, 0, {64}));         // measurement stop
    seed("trusted_app", command(12, 0, {4096}));      // the log
    seed("trusted_app", command(12, 1, {}));          // build version
    seed("trusted_app", command(8, 4, {1, 2, 3}));    // navigation settings
    sw::FingerprintDatabase db;
    db.gid = 3;
    db.authenticatorId = 77;
    db.templates = {{11, 5, 0}, {12, 6, 2}};
    const std::string file = sw::encodeDatabase(db);
    seed("ta_database", std::vector<uint8_t>(file.begin(), file.end()));
    // A start of the fingerprint application, and a keymaster command (first byte: odd when
    // an application already runs).
    std::string start("\0\1\0\0\0\0\0\0\0", 9);
    std::string body;
    auto put32 = [](std::string* s, uint32_t v) { s->append(reinterpret_cast<char*>(&v), 4); };
    // The body is the word 128, then each string after its length word (16 and 19, matching the
    // two strings), 47 bytes in all.
    put32(&body, 128);
    put32(&body, 16);
    body += "/vendor/firmware";
    put32(&body, 19);
    body += "vektzappfingerprint";
    // The nine-byte literal is cut back to its first byte, 0. Being even, it gives the fuzzer's
    // session no running application; the word 1, the body length and the body follow.
    start.resize(1);
    put32(&start, 1);
    put32(&start, static_cast<uint32_t>(body.size()));
    start += body;
    seed("secure_world_requests", std::vector<uint8_t>(start.begin(), start.end()));
    // The first byte 1 is odd, so the fuzzer builds the session with a keymaster application
    // already running. The length word 72 counts the two words after it plus the 64-byte area.
    std::string send("\1", 1);
    put32(&send, 2);
    put32(&send, 8 + 64);
    put32(&send, 960);
    put32(&send, 0);
    std::string area(64, '\0');
    area[0] = 0x05;
    area[1] = 0x02;
    area[4] = 2;
    send += area;
    seed("secure_world_requests", std::vector<uint8_t>(send.begin(), send.end()));
    const std::string image = "app=fingerprint\nbuild_id=0123\nbuild_type=RELEASE\ndigest=00\n";
    seed("kapp_image", std::vector<uint8_t>(image.begin(), image.end()));
}

// A parcel with a struct, its string, a vector of two structs and their strings.
void hidlSeeds() {
    // The same struct shape that fuzz_hidl_parcel reads: a title and two items with names.
    android::hardware::testing::SampleOuter o;
    o.title = "burst";
    o.items.resize(2);
    o.items[0].name = "first";
    o.items[1].name = "second";
    android::hardware::Parcel p;
    android::hardware::testing::writeSample(o, &p);
    seed("hidl_parcel", p.flatten());

    // Every method of the test interface as its proxy sends it: code, oneway flag, parcel.
    android::sp<vp_hidltest::RecordingBinder> recorder = new vp_hidltest::RecordingBinder;
    android::sp<vendor::vp::hidltest::V1_0::ITestService> proxy =
            new vendor::vp::hidltest::V1_0::BpHwTestService(recorder);
    proxy->add(1, 2);
    proxy->push(3);
    proxy->received([](const auto&) {});
    vendor::vp::hidltest::V1_0::Bundle bundle;
    bundle.title = "seed";
    bundle.records.resize(2);
    bundle.records[0].name = "r0";
    bundle.records[0].points = std::vector<vendor::vp::hidltest::V1_0::Point>{{1, 2}};
    bundle.records[1].tags[1] = "tag";
    proxy->echo(bundle, [](const auto&, uint32_t) {});
    proxy->setCallback(nullptr);
    proxy->fire(2);
    proxy->sum(std::vector<uint8_t>(64, 1));
    proxy->getPid();
    proxy->ping();
    // Codes from 16 up are written as 16, which fuzz_hidl_stub maps to kBase[16 % 5], the
    // descriptor-chain operation; lower codes pass through as method numbers.
    for (size_t i = 0; i < recorder->sent.size(); ++i) {
        const auto& s = recorder->sent[i];
        std::vector<uint8_t> input = {static_cast<uint8_t>(s.code < 16 ? s.code : 16),
                                      static_cast<uint8_t>(s.flags & 1)};
        input.insert(input.end(), s.wire.begin(), s.wire.end());
        seed("hidl_stub", input);
    }
}

// Measurement records as the application sends them (one, and three), and a build text.
void kpiSeeds() {
    // A 92-byte record: three int16 at offset 4, two letters at 52 and 53, and seven uint32 at 64,
    // which end exactly at 64 + 7 * 4 = 92. All other bytes are zero.
    std::vector<uint8_t> record(92, 0);
    const int16_t fsd[] = {12, 7, -1};
    memcpy(&record[4], fsd, sizeof(fsd));
    record[52] = 'A';
    record[53] = 'Y';
    const uint32_t times[] = {100, 130, 0, 0, 180, 0, 0};
    memcpy(&record[64], times, sizeof(times));
    seed("kpi_reply", record);
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), record.begin(), record.end());
    seed("kpi_reply", three);
    seed("kpi_reply", text("vektzappfingerprint 4.2.17\nRELEASE\nManifesttag=FPTA.4.2.17-00031:"));
}

// The two new IMS 1.1 transactions as their proxies send them.
void imsSeeds() {
    android::sp<vp_hidltest::RecordingBinder> recorder = new vp_hidltest::RecordingBinder;
    ims_sample::V1_1::HangupRequestInfo hangup;
    hangup.connUri = "sip:+4930123456@ims.example";
    hangup.hasFailCauseResponse = true;
    hangup.failCauseResponse.errorInfo = std::vector<uint8_t>{1, 2, 3};
    hangup.failCauseResponse.networkErrorString = "486 Busy Here";
    android::sp<ims_sample::V1_1::IImsRadio> radio = new ims_sample::V1_1::BpHwImsRadio(recorder);
    radio->hangup_1_1(7, hangup);
    android::sp<ims_sample::V1_1::IImsRadioIndication> indication =
            new ims_sample::V1_1::BpHwImsRadioIndication(recorder);
    indication->onCallStateChanged_1_1(ims_sample::callsAfter(hangup, 2));
    // In fuzz_ims_stub, 0 is even and below 128, so it gives the radio with code 32, and 1 is odd,
    // so it gives the indication with code 17. The second byte, 1, sets the one-way flag.
    const uint8_t selector[] = {0, 1};  // the radio's new code, then the indication's
    // Seeds are paired with selectors by sending order; any transaction past the second is not
    // seeded.
    for (size_t i = 0; i < recorder->sent.size() && i < 2; ++i) {
        std::vector<uint8_t> input = {selector[i], 1};
        input.insert(input.end(), recorder->sent[i].wire.begin(), recorder->sent[i].wire.end());
        seed("ims_stub", input);
    }
}

// Returns 2 without writing anything unless given exactly one argument. The groups run in a fixed
// order, and because gCount runs across all of them, that order fixes each seed's number.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    gRoot = argv[1];
    mkdir(gRoot.c_str(), 0755);
    dngSeeds();
    metadataSeeds();
    messageSeeds();
    hubSeeds();
    trustedAppSeeds();
    hidlSeeds();
    kpiSeeds();
    imsSeeds();
    return 0;
}
