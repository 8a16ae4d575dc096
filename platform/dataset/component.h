#pragma once
// Components: objects with a name that belong to an owner (a form or module of the program).
// An owner lists its components and tells each of them when another one joins or leaves, so
// that a component can adjust to its neighbours (a session naming the data sets beside it).
//
// Unlike the class library, an owner does not free its components: the program holds them
// (members, unique_ptr) and frees them in its own order. A component leaves its owner when
// it is destroyed; an owner destroyed first leaves its components without an owner.
//
// Streaming (see streaming.h): a component names its class, lists its stored properties
// (GetProperties) and defines properties of its own (DefineProperties). A component being
// read from a stream is in its loading state from its creation until its Loaded runs, after
// every component of the stream was read and their references to each other were set:
// property writers that would act on other objects (connect, open, close, check a name
// against others) only store the value then, and Loaded applies what was stored.
#include <string>
#include <vector>

namespace plat {

class TPropertyList;
class TFiler;

enum class TOperation { opInsert, opRemove };

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    // An empty name, or one no other component of the owner has (ASCII case folding):
    // "A component named %s already exists".
    virtual void SetName(const std::string& name);
    int ComponentCount() const { return int(components_.size()); }
    TComponent* Components(int i) const; // "List index out of bounds (%d)"
    // Set from the start of destruction on: events of a component being destroyed stay silent.
    bool IsDestroying() const { return destroying_; }
    bool Designing() const { return designing_; }
    // Sets the state of this component and of every component it owns.
    void SetDesigning(bool value);

    // The class name a component stream records (and finds the class by when read).
    virtual std::string ClassName() const { return "TComponent"; }
    // The stored properties, in the order they are written (the base has none).
    virtual void GetProperties(TPropertyList& properties) { (void)properties; }
    // Properties of the component's own (the base has none).
    virtual void DefineProperties(TFiler& filer) { (void)filer; }
    bool Loading() const { return loading_; }
    // Enters the loading state (the stream's reader does this for each component it makes).
    void BeginLoading() { loading_ = true; }
    // Leaves it: Loaded applies what the writers stored meanwhile. Nothing when the
    // component is not loading.
    void EndLoading() {
        if (loading_) Loaded();
    }

protected:
    // Called on the owner and on each of its components when component joins or leaves the
    // owner (not on the component itself).
    virtual void Notification(TComponent* component, TOperation operation);
    // Tells the owner's components that this one has joined. Called by the constructor of
    // the class whose type the neighbours look for, once that part of the object exists.
    void AnnounceInsert();
    // Marks the component as being destroyed; the destructor of the most derived class calls
    // it before it closes anything.
    void Destroying() { destroying_ = true; }
    // The end of loading: the base leaves the loading state; overrides call it first.
    virtual void Loaded() { loading_ = false; }

private:
    void notifyAll(TComponent* component, TOperation operation);

    TComponent* owner_ = nullptr;
    std::string name_;
    std::vector<TComponent*> components_;
    bool destroying_ = false;
    bool designing_ = false;
    bool loading_ = false;
};

} // namespace plat
