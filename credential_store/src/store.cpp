// The tavloctl credential store.
namespace tavlo::credential_store {}
