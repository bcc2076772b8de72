// What the files of korvid.ml.talvenor share: the classes the module body binds, its logger, and
// the definitions each file contributes. QuantumTrainer is one class whose operations come from
// several files: each adds its own to the class being declared (add_<concern>), in the order the
// class lists them.
#pragma once
#include "kv/kv.h"

namespace korvid::ml::talvenor {

// Bound by the module body; read by the operations when they run.
struct Bound {
  kv::Kept adaptive_optimizer;  // AdaptiveGradientOptimizer
  kv::Kept batch_manager;       // CircuitBatchManager
  kv::Kept circuit_cache;       // QuantumCircuitCache
  kv::Kept data_encoder;        // QuantumDataEncoder
  kv::Kept gradient_computer;   // QuantumGradientComputer
  kv::Kept tracker;             // PerformanceTracker
  kv::Kept outside_layer;       // korvid.ml.verrimont.QuantumLayer
  kv::Kept hardware_layer;      // HardwareEfficientQuantumLayer
  kv::Kept spsa_estimator;      // SPSAGradientEstimator
};
extern Bound bound;
extern kv::Logger logger;

void define_TrainingConfig(kv::Module& mod);
void define_TrainingMetrics(kv::Module& mod);
void define_QuantumModel(kv::Module& mod);
void define_QuantumTrainer(kv::Module& mod);

// QuantumTrainer's operations by concern.
void add_construction(kv::ClassDef& cls);  // __init__, the set-up operations, the loss function
void add_batch_step(kv::ClassDef& cls);    // train_batch
void add_optimiser(kv::ClassDef& cls);     // _optimizer_step, _adam_step, _sgd_step
void add_training_loop(kv::ClassDef& cls);    // train, train_epoch, validate, get_training_history
void add_vector_storage(kv::ClassDef& cls);   // _init_pinecone, _store_training_batch_to_pinecone, get_pinecone_stats
void add_dataset_loading(kv::ClassDef& cls);  // load_dataset
void add_checkpoints(kv::ClassDef& cls);      // save_checkpoint, load_checkpoint

}  // namespace korvid::ml::talvenor
